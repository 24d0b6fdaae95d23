// Loads and unloads the plug-in library again and again, creating, running and
// destroying instances of every plug-in in between; fails if the library stays
// loaded after dlclose or any step misbehaves. Run under valgrind by the suite
// to show that nothing is left behind.
//
// Usage: robust_reload [cycles]
#include <ladspa.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "support/library.h"

namespace {

int fail(const char* what, int cycle) {
  std::fprintf(stderr, "cycle %d: %s\n", cycle, what);
  return 1;
}

// One instance: every port connected, activated, a few blocks with the
// inter-sample switch off and on, cleaned up.
bool exercise(const LADSPA_Descriptor* d, unsigned long rate, bool run) {
  LADSPA_Handle h = d->instantiate(d, rate);
  if (!h) return false;
  static float controls[8];
  static float audio[20][256];
  for (unsigned long p = 0; p < d->PortCount; ++p) {
    const bool control = LADSPA_IS_PORT_CONTROL(d->PortDescriptors[p]);
    d->connect_port(h, p, control ? &controls[p % 8] : audio[p]);
  }
  for (int k = 0; k < 8; ++k) controls[k] = 0.0f;
  if (run) {
    d->activate(h);
    for (int block = 0; block < 4; ++block) {
      controls[2] = controls[7] = block % 2 ? 1.0f : 0.0f;  // the inter-sample switch
      for (unsigned long p = 0; p < d->PortCount; ++p)
        for (int i = 0; i < 256; ++i) audio[p][i] = (i * 37 + block) % 11 == 0 ? 0.9f : -0.01f * i;
      d->run(h, 256);
    }
    d->activate(h);
    d->run(h, 0);
  }
  d->cleanup(h);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    zentiq::test::Library lib(ZENTIQ_PLUGIN_PATH);
    if (!lib.ok()) return fail(lib.error().c_str(), cycle);
    for (unsigned long i = 0; i < 3; ++i) {
      const LADSPA_Descriptor* d = lib.descriptor(i);
      if (!d) return fail("missing descriptor", cycle);
      for (unsigned long rate : {44100ul, 2000ul, 384000ul, 0ul}) {
        if (!exercise(d, rate, true)) return fail("instantiate failed", cycle);
      }
      if (!exercise(d, 48000, false)) return fail("instantiate failed", cycle);
      d->cleanup(nullptr);  // a null handle is ignored
    }
    if (lib.descriptor(3) != nullptr) return fail("a fourth descriptor", cycle);
    if (!lib.close()) return fail(lib.error().c_str(), cycle);
    if (zentiq::test::Library::loaded(ZENTIQ_PLUGIN_PATH)) return fail("still loaded after dlclose", cycle);
  }
  std::printf("%d load/unload cycles\n", cycles);
  return 0;
}
