// The descriptor catalogue and the library entry. A static owner builds the
// three descriptors when the library is loaded and frees them when it is
// unloaded. If memory runs out while building, everything built so far is
// freed and no plug-in is offered: the catalogue is never handed out half-built.
#include <ladspa.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "host/instances.h"
#include "host/ports.h"

// Turns a constant table of plug-ins into heap-allocated LADSPA descriptors and hands them to the
// host by index. Loading constructs a global object that fills the pointer array slot by slot,
// each from the table row of the same index; lookups afterwards only read that array. Descriptors
// own their texts and port arrays, so one routine can free them whether filled fully or partly.
#define ZENTIQ_EXPORT __attribute__((visibility("default")))

// Both bounds have constant initial values, so they are set before the global handler's
// constructor copies them into the port hints. A later change reaches levelCode but not the hints
// already built.
ZENTIQ_EXPORT float minParam = -30.0f;
ZENTIQ_EXPORT float maxParam;  // 0.0

ZENTIQ_EXPORT LADSPA_Descriptor* zqDescriptors[3];

class StartupShutdownHandler {
 public:
  StartupShutdownHandler();
  ~StartupShutdownHandler();
};

ZENTIQ_EXPORT StartupShutdownHandler g_oShutdownStartupHandler;

namespace zentiq {
namespace {

constexpr const char* kMaker = "Vantreel";
constexpr const char* kCopyright = "v1.26 Copyright (C) 2026 Vantreel";

struct PluginInfo {
  const char* label;
  const char* name;
  const PortInfo* ports;
  unsigned long portCount;
  LADSPA_Handle (*instantiate)(const LADSPA_Descriptor*, unsigned long);
  void (*connectPort)(LADSPA_Handle, unsigned long, LADSPA_Data*);
  void (*activate)(LADSPA_Handle);
  void (*run)(LADSPA_Handle, unsigned long);
  void (*cleanup)(LADSPA_Handle);
};

// Row order fixes both the host's index and the unique ID. Mono and stereo share one instance type
// and differ in label, name, ports and run callback.
constexpr PluginInfo kPlugins[] = {
    {"zntq_mono", "Zentiq Mono", kMonoPorts, std::size(kMonoPorts), instantiateZentiq, connectPortToZentiq,
     activateZentiq, runMonoZentiq, cleanupZentiq},
    {"zntq_stereo", "Zentiq Stereo", kStereoPorts, std::size(kStereoPorts), instantiateZentiq, connectPortToZentiq,
     activateZentiq, runStereoZentiq, cleanupZentiq},
    {"zntq_5dot1", "Zentiq 5.1", kSurroundPorts, std::size(kSurroundPorts), instantiateZentiqMulti,
     connectPortToZentiqMulti, activateZentiqMulti, run5dot1Zentiq, cleanupZentiqMulti},
};
static_assert(std::size(kPlugins) == std::size(zqDescriptors));

// Rows 0, 1 and 2 get 5501, 5502 and 5503, so reordering the table would change the IDs by which
// hosts recognise the plug-ins.
constexpr unsigned long kFirstUniqueId = 5501;

// A heap copy of exactly the length of the text plus its NUL; null on failure.
char* copyText(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

LADSPA_PortRangeHint rangeHint(Hint hint) {
  switch (hint) {
    case Hint::level:
      // With the initial bounds this is -30 to 0 dB, which levelCode maps to 300 down to 0. The
      // default of 0 gives code 0, the value a new instance starts with.
      return {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_0, minParam, maxParam};
    case Hint::link:
      // The default of 1 is also what linkMode falls back to for unusable values.
      return {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_INTEGER | LADSPA_HINT_DEFAULT_1, 0.0f,
              3.0f};
    case Hint::toggle:
      return {LADSPA_HINT_TOGGLED | LADSPA_HINT_DEFAULT_0, 0.0f, 0.0f};
    case Hint::none:
      break;
  }
  return {0, 0.0f, 0.0f};
}

// Fills a zeroed descriptor; false if any allocation failed. What was
// allocated stays reachable from the descriptor, so freeDescriptor releases it.
bool fillDescriptor(LADSPA_Descriptor& d, unsigned long index) {
  const PluginInfo& info = kPlugins[index];
  d.UniqueID = kFirstUniqueId + index;
  d.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
  // Each descriptor gets its own copy, even of shared texts, because freeDescriptor frees every
  // one separately.
  d.Maker = copyText(kMaker);
  d.Copyright = copyText(kCopyright);
  d.PortCount = info.portCount;
  auto* kinds = static_cast<LADSPA_PortDescriptor*>(std::calloc(info.portCount, sizeof(LADSPA_PortDescriptor)));
  // Zeroed entries matter: if a name copy fails midway, the remaining slots are null and freeing
  // them does nothing.
  auto* names = static_cast<char**>(std::calloc(info.portCount, sizeof(char*)));
  auto* hints = static_cast<LADSPA_PortRangeHint*>(std::calloc(info.portCount, sizeof(LADSPA_PortRangeHint)));
  d.PortDescriptors = kinds;
  d.PortNames = names;
  d.PortRangeHints = hints;
  d.run_adding = nullptr;
  d.set_run_adding_gain = nullptr;
  d.deactivate = nullptr;
  d.Label = copyText(info.label);
  d.Name = copyText(info.name);
  d.instantiate = info.instantiate;
  d.connect_port = info.connectPort;
  d.activate = info.activate;
  d.run = info.run;
  d.cleanup = info.cleanup;
  // Checked only after all the pointers are stored, so a failure leaves none of them unreachable.
  if (!d.Maker || !d.Copyright || !kinds || !names || !hints || !d.Label || !d.Name) return false;
  for (unsigned long p = 0; p < info.portCount; ++p) {
    kinds[p] = info.ports[p].kind;
    names[p] = copyText(info.ports[p].name);
    if (!names[p]) return false;
    hints[p] = rangeHint(info.ports[p].hint);
  }
  return true;
}

void freeDescriptor(LADSPA_Descriptor* d) {
  if (!d) return;
  std::free(const_cast<char*>(d->Label));
  std::free(const_cast<char*>(d->Name));
  std::free(const_cast<char*>(d->Maker));
  std::free(const_cast<char*>(d->Copyright));
  std::free(const_cast<LADSPA_PortDescriptor*>(d->PortDescriptors));
  // The array can be null while PortCount is already set, after a failed allocation.
  if (d->PortNames) {
    for (unsigned long p = 0; p < d->PortCount; ++p) std::free(const_cast<char*>(d->PortNames[p]));
  }
  std::free(const_cast<char**>(d->PortNames));
  std::free(const_cast<LADSPA_PortRangeHint*>(d->PortRangeHints));
  std::free(d);
}

void freeCatalogue() {
  for (auto*& d : zqDescriptors) {
    freeDescriptor(d);
    // Nulling the slot makes a second call harmless: the destructor still runs after a failed
    // build.
    d = nullptr;
  }
}

}  // namespace
}  // namespace zentiq

StartupShutdownHandler::StartupShutdownHandler() {
  using namespace zentiq;
  for (unsigned long i = 0; i < std::size(zqDescriptors); ++i) {
    auto* d = static_cast<LADSPA_Descriptor*>(std::calloc(1, sizeof(LADSPA_Descriptor)));
    // Stored before filling, so that freeCatalogue also finds a partly filled descriptor. If slot
    // 1 fails, slots 0 and 1 are freed and slot 2 is still null.
    zqDescriptors[i] = d;
    if (!d || !fillDescriptor(*d, i)) {
      freeCatalogue();
      return;
    }
  }
}

StartupShutdownHandler::~StartupShutdownHandler() { zentiq::freeCatalogue(); }

extern "C" ZENTIQ_EXPORT const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
  // Null marks the end of the list for a host counting up from 0; after a failed build index 0
  // already gives null.
  return index < std::size(zqDescriptors) ? zqDescriptors[index] : nullptr;
}
