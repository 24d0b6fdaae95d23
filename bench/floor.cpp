// The floor of the benchmark: a LADSPA library whose plug-ins run nothing
// but the per-frame dependency chain of the limiter's gain groups, so that
// the benchmark can say how far each case is from what the processor
// allows for a bit-exact engine.
//
// The chain of one group is the release step of the envelope,
// d = float(g + (d - g) * r) in double, with the level follower of the
// same shape beside it, s = float(G + k * (s - G)); each frame depends on
// the previous one through the rounding to float. "floor_group" runs one
// group on one channel (the floor of mono and stereo); "floor_three_groups"
// runs three independent groups frame by frame, interleaved, on three
// channels (the floor of 5.1). Neither limits anything.
#include <ladspa.h>

#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr double kRelease = 0.9990234375;  // a release factor on the 2^-23 grid
constexpr double kFollow = 0.9999847412109375;

template <int G>
struct Floor {
  float* ports[2 * G] = {};
  float d[G], s[G];
  void reset() {
    for (int k = 0; k < G; ++k) d[k] = s[k] = 32.0f;
  }
  void run(unsigned long n) {
    float dd[G], ss[G];
    for (int k = 0; k < G; ++k) dd[k] = d[k], ss[k] = s[k];
    for (unsigned long i = 0; i < n; ++i) {
      for (int k = 0; k < G; ++k) {
        const float g = std::fabs(ports[2 * k][i]) * 31.999996185302734f;
        dd[k] = static_cast<float>(double(g) + (double(dd[k]) - double(g)) * kRelease);
        ss[k] = static_cast<float>(double(g) + kFollow * (double(ss[k]) - double(g)));
        ports[2 * k + 1][i] = dd[k] + ss[k];
      }
    }
    for (int k = 0; k < G; ++k) d[k] = dd[k], s[k] = ss[k];
  }
};

template <int G>
LADSPA_Handle instantiate(const LADSPA_Descriptor*, unsigned long) {
  return new (std::nothrow) Floor<G>();
}
template <int G>
void connect(LADSPA_Handle h, unsigned long port, LADSPA_Data* data) {
  if (port < 2 * G) static_cast<Floor<G>*>(h)->ports[port] = data;
}
template <int G>
void activate(LADSPA_Handle h) {
  static_cast<Floor<G>*>(h)->reset();
}
template <int G>
void run(LADSPA_Handle h, unsigned long n) {
  static_cast<Floor<G>*>(h)->run(n);
}
template <int G>
void cleanup(LADSPA_Handle h) {
  delete static_cast<Floor<G>*>(h);
}

const char* const kNames[] = {"In 1", "Out 1", "In 2", "Out 2", "In 3", "Out 3"};
const LADSPA_PortDescriptor kKinds[] = {LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO, LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO,
                                        LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO, LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO,
                                        LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO, LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO};
const LADSPA_PortRangeHint kHints[6] = {};

template <int G>
LADSPA_Descriptor descriptor(unsigned long id, const char* label, const char* name) {
  LADSPA_Descriptor d;
  std::memset(&d, 0, sizeof d);
  d.UniqueID = id;
  d.Label = label;
  d.Name = name;
  d.Maker = "zentiq benchmark";
  d.Copyright = "None";
  d.PortCount = 2 * G;
  d.PortDescriptors = kKinds;
  d.PortNames = kNames;
  d.PortRangeHints = kHints;
  d.instantiate = instantiate<G>;
  d.connect_port = connect<G>;
  d.activate = activate<G>;
  d.run = run<G>;
  d.cleanup = cleanup<G>;
  return d;
}

const LADSPA_Descriptor kOne = descriptor<1>(0, "floor_group", "Floor: the chain of one gain group");
const LADSPA_Descriptor kThree = descriptor<3>(0, "floor_three_groups", "Floor: three gain groups interleaved");

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
  return index == 0 ? &kOne : index == 1 ? &kThree : nullptr;
}
