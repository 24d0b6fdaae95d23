// The descriptor catalogue as a host sees it: identities, port lists, hints,
// bounds and callbacks of the three plug-ins, and the library's exported
// interface. Every expected value is written out here on purpose, so that a
// slip in the library's own tables shows up as a failure.
#include <gtest/gtest.h>
#include <ladspa.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/library.h"

// Checks the plug-in catalogue twice with the same expectations, once through the entry linked
// into the test program and once through the entry of the built library. The expected rows flow
// from the port tables through kPlugins into expectDescriptor, which compares one descriptor field
// by field, while expectWholeCatalogue adds the rules between descriptors and for indices past the
// end. Further tests compare the exported data with what the entry returns, look for shared
// storage, read the library's dynamic symbol table and repeat loading and closing.
extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);
// These declarations stand outside the unnamed namespace below because inside it they would name
// new, undefined variables instead of the catalogue's own data.
extern LADSPA_Descriptor* zqDescriptors[3];
extern float minParam;
extern float maxParam;

namespace {

using zentiq::test::Library;
using Entry = Library::Entry;

// Expected values for one port. A row's position in its table is the port index, so reordering
// rows changes what is tested. Ports without bounds carry 0.0f, and those zeros are compared too.
struct PortRow {
  const char* name;
  LADSPA_PortDescriptor kind;
  LADSPA_PortRangeHintDescriptor hint;
  float lower;
  float upper;
};

constexpr LADSPA_PortDescriptor kCtl = 5;    // input | control
constexpr LADSPA_PortDescriptor kAIn = 9;    // input | audio
constexpr LADSPA_PortDescriptor kAOut = 10;  // output | audio

// Hints combine LADSPA bits: 0x203 is bounded below (1), bounded above (2) and default 0 (0x200);
// 0x204 is toggled (4) with default 0.
const std::vector<PortRow> kMonoRows = {
    {"Threshold (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Output (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Inter-Sample Peaks", kCtl, 0x204, 0.0f, 0.0f},
    {"Input", kAIn, 0, 0.0f, 0.0f},
    {"Output", kAOut, 0, 0.0f, 0.0f},
};

const std::vector<PortRow> kStereoRows = {
    {"Threshold (dB)", kCtl, 0x203, -30.0f, 0.0f},   {"Output (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Inter-Sample Peaks", kCtl, 0x204, 0.0f, 0.0f}, {"Input (Left)", kAIn, 0, 0.0f, 0.0f},
    {"Output (Left)", kAOut, 0, 0.0f, 0.0f},         {"Input (Right)", kAIn, 0, 0.0f, 0.0f},
    {"Output (Right)", kAOut, 0, 0.0f, 0.0f},
};

// Eight controls come first, then input and output alternate per channel: channel k, counted from
// 0, has its input at port 8 + 2k and its output at 9 + 2k, so LFE (k = 3) uses ports 14 and 15.
// Link Mode's 0x263 adds integer (0x20) to both bounds and takes default 1 (0x240).
const std::vector<PortRow> kSurroundRows = {
    {"Threshold Quad (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Output Quad (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Threshold Center (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Output Center (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Threshold LFE (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Output LFE (dB)", kCtl, 0x203, -30.0f, 0.0f},
    {"Link Mode", kCtl, 0x263, 0.0f, 3.0f},
    {"Inter-Sample Peaks", kCtl, 0x204, 0.0f, 0.0f},
    {"Input (Front Left)", kAIn, 0, 0.0f, 0.0f},
    {"Output (Front Left)", kAOut, 0, 0.0f, 0.0f},
    {"Input (Front Right)", kAIn, 0, 0.0f, 0.0f},
    {"Output (Front Right)", kAOut, 0, 0.0f, 0.0f},
    {"Input (Center)", kAIn, 0, 0.0f, 0.0f},
    {"Output (Center)", kAOut, 0, 0.0f, 0.0f},
    {"Input (LFE)", kAIn, 0, 0.0f, 0.0f},
    {"Output (LFE)", kAOut, 0, 0.0f, 0.0f},
    {"Input (Back Left)", kAIn, 0, 0.0f, 0.0f},
    {"Output (Back Left)", kAOut, 0, 0.0f, 0.0f},
    {"Input (Back Right)", kAIn, 0, 0.0f, 0.0f},
    {"Output (Back Right)", kAOut, 0, 0.0f, 0.0f},
};

struct PluginRow {
  unsigned long index;
  unsigned long id;
  const char* label;
  const char* name;
  // Points at one of the tables above rather than copying it; its size doubles as the expected
  // PortCount.
  const std::vector<PortRow>* ports;
};

const PluginRow kPlugins[] = {
    {0, 5501, "zntq_mono", "Zentiq Mono", &kMonoRows},
    {1, 5502, "zntq_stereo", "Zentiq Stereo", &kStereoRows},
    {2, 5503, "zntq_5dot1", "Zentiq 5.1", &kSurroundRows},
};

// Gives the float's bit pattern, so that comparisons are exact and tell 0.0f from -0.0f, which
// compare equal as floats. Copying the bytes avoids the undefined behaviour of reading a float
// through an unsigned pointer.
unsigned floatBits(float f) {
  unsigned u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Checks one descriptor against its row; used for the linked-in catalogue and
// for the one inside the built plug-in library.
void expectDescriptor(const LADSPA_Descriptor* d, const PluginRow& row) {
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->UniqueID, row.id);
  EXPECT_STREQ(d->Label, row.label);
  EXPECT_STREQ(d->Name, row.name);
  EXPECT_STREQ(d->Maker, "Vantreel");
  ASSERT_NE(d->Copyright, nullptr);
  // Five characters are compared, the length of "v1.26", so any text may follow the version.
  EXPECT_EQ(std::strncmp(d->Copyright, "v1.26", 5), 0) << d->Copyright;
  EXPECT_NE(std::strstr(d->Copyright, "Vantreel"), nullptr) << d->Copyright;
  EXPECT_EQ(d->Properties, 4);  // hard-RT capable alone: not realtime, not in-place broken
  EXPECT_EQ(d->ImplementationData, nullptr);

  EXPECT_NE(d->instantiate, nullptr);
  EXPECT_NE(d->connect_port, nullptr);
  EXPECT_NE(d->activate, nullptr);
  EXPECT_NE(d->run, nullptr);
  EXPECT_NE(d->cleanup, nullptr);
  // LADSPA lets a plug-in leave these three callbacks null, and a host must then not call them.
  EXPECT_EQ(d->run_adding, nullptr);
  EXPECT_EQ(d->set_run_adding_gain, nullptr);
  EXPECT_EQ(d->deactivate, nullptr);

  const auto& ports = *row.ports;
  // Must stop the function on a mismatch: the loop below indexes the descriptor's arrays by the
  // size of the expected table.
  ASSERT_EQ(d->PortCount, ports.size());
  ASSERT_NE(d->PortDescriptors, nullptr);
  ASSERT_NE(d->PortNames, nullptr);
  ASSERT_NE(d->PortRangeHints, nullptr);
  for (unsigned long p = 0; p < ports.size(); ++p) {
    SCOPED_TRACE(testing::Message() << row.label << " port " << p);
    EXPECT_STREQ(d->PortNames[p], ports[p].name);
    EXPECT_EQ(d->PortDescriptors[p], ports[p].kind);
    const LADSPA_PortRangeHint& h = d->PortRangeHints[p];
    EXPECT_EQ(h.HintDescriptor, ports[p].hint);
    EXPECT_EQ(floatBits(h.LowerBound), floatBits(ports[p].lower)) << h.LowerBound;
    EXPECT_EQ(floatBits(h.UpperBound), floatBits(ports[p].upper)) << h.UpperBound;
  }
}

void expectWholeCatalogue(Entry entry) {
  for (const auto& row : kPlugins) {
    SCOPED_TRACE(row.label);
    const LADSPA_Descriptor* d = entry(row.index);
    expectDescriptor(d, row);
    EXPECT_EQ(entry(row.index), d) << "the catalogue must not change between calls";
  }
  // 3 is the first index past the end. 65536 has sixteen zero low bits, so an entry that narrowed
  // the index to 16 bits would return the mono plug-in; ULONG_MAX would turn into -1 if handled as
  // signed.
  for (unsigned long index : {3ul, 4ul, 255ul, 65536ul, ULONG_MAX / 2, ULONG_MAX}) {
    EXPECT_EQ(entry(index), nullptr) << "index " << index;
  }
  const LADSPA_Descriptor* mono = entry(0);
  const LADSPA_Descriptor* stereo = entry(1);
  const LADSPA_Descriptor* surround = entry(2);
  // The comparisons below dereference all three pointers, so a null one has to end the function
  // here.
  ASSERT_TRUE(mono && stereo && surround);
  // Mono and stereo share one instance record and differ only in run.
  EXPECT_EQ(mono->instantiate, stereo->instantiate);
  EXPECT_EQ(mono->connect_port, stereo->connect_port);
  EXPECT_EQ(mono->activate, stereo->activate);
  EXPECT_EQ(mono->cleanup, stereo->cleanup);
  EXPECT_NE(mono->run, stereo->run);
  // 5.1 has callbacks of its own.
  EXPECT_NE(surround->instantiate, mono->instantiate);
  EXPECT_NE(surround->connect_port, mono->connect_port);
  EXPECT_NE(surround->activate, mono->activate);
  EXPECT_NE(surround->cleanup, mono->cleanup);
  EXPECT_NE(surround->run, mono->run);
  EXPECT_NE(surround->run, stereo->run);
}

TEST(Catalogue, LinkedEntryHandsOutTheThreeDescriptors) { expectWholeCatalogue(ladspa_descriptor); }

TEST(Catalogue, ExportedDataMatchesEntry) {
  EXPECT_EQ(floatBits(minParam), floatBits(-30.0f));
  EXPECT_EQ(floatBits(maxParam), floatBits(0.0f));
  for (unsigned long i = 0; i < 3; ++i) EXPECT_EQ(zqDescriptors[i], ladspa_descriptor(i));
}

// Nothing in the catalogue is shared between descriptors: each string and
// array is its own allocation.
TEST(Catalogue, DescriptorsShareNoStorage) {
  // Lives across all three rounds of the loop, so a pointer reused by a later descriptor is caught
  // as well as one repeated within a descriptor.
  std::set<const void*> seen;
  // True just for a non-null address not met before, since insert reports false for a duplicate.
  // Equal text is no excuse: "Threshold (dB)" in mono and in stereo must have two addresses.
  auto fresh = [&seen](const void* p) { return p != nullptr && seen.insert(p).second; };
  for (unsigned long i = 0; i < 3; ++i) {
    const LADSPA_Descriptor* d = ladspa_descriptor(i);
    ASSERT_NE(d, nullptr);
    SCOPED_TRACE(d->Label);
    EXPECT_TRUE(fresh(d));
    EXPECT_TRUE(fresh(d->Label));
    EXPECT_TRUE(fresh(d->Name));
    EXPECT_TRUE(fresh(d->Maker));
    EXPECT_TRUE(fresh(d->Copyright));
    EXPECT_TRUE(fresh(d->PortDescriptors));
    EXPECT_TRUE(fresh(d->PortNames));
    EXPECT_TRUE(fresh(d->PortRangeHints));
    for (unsigned long p = 0; p < d->PortCount; ++p) EXPECT_TRUE(fresh(d->PortNames[p])) << "port " << p;
  }
}

// The built library, loaded as a host loads it.
class LoadedPluginLibrary : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can use lib_ without
  // checking it again.
  void SetUp() override { ASSERT_TRUE(lib_.ok()) << Library::error(); }
  void TearDown() override { EXPECT_TRUE(lib_.close()) << Library::error(); }
  Library lib_;
};

TEST_F(LoadedPluginLibrary, EntryHandsOutTheThreeDescriptors) { expectWholeCatalogue(lib_.entry()); }

TEST_F(LoadedPluginLibrary, ExportedDataIsVisible) {
  // A symbol lookup yields the address of the object, hence float* for a float, and
  // LADSPA_Descriptor** for the array, whose address is that of its first element.
  auto* lo = static_cast<float*>(lib_.symbol("minParam"));
  auto* hi = static_cast<float*>(lib_.symbol("maxParam"));
  auto* table = static_cast<LADSPA_Descriptor**>(lib_.symbol("zqDescriptors"));
  const Entry entry = lib_.entry();
  ASSERT_TRUE(lo && hi && table && entry);
  // Presence alone is checked, so the test needs no knowledge of this object's type.
  EXPECT_NE(lib_.symbol("g_oShutdownStartupHandler"), nullptr);
  EXPECT_EQ(floatBits(*lo), floatBits(-30.0f));
  EXPECT_EQ(floatBits(*hi), floatBits(0.0f));
  for (unsigned long i = 0; i < 3; ++i) EXPECT_EQ(table[i], entry(i));
}

// Exactly the entry and the exported data are in the dynamic symbol table.
TEST(PluginLibraryExports, OnlyEntryAndCatalogueDataAreVisible) {
  FILE* pipe = popen("nm -D --defined-only '" ZENTIQ_PLUGIN_PATH "' 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    // Each width in the sscanf format is one less than its buffer, leaving room for the
    // terminating null.
    char address[128], type[8], name[384];
    if (std::sscanf(line, "%127s %7s %383s", address, type, name) == 3) names.insert(name);
  }
  const int status = pclose(pipe);
  // Skips if the command failed and printed no symbols. A successful run without symbols still
  // reaches the comparison and fails there.
  if (status != 0 && names.empty()) {
    GTEST_SKIP() << "nm is not available";
  }
  const std::set<std::string> expected = {"ladspa_descriptor", "zqDescriptors", "minParam", "maxParam",
                                          "g_oShutdownStartupHandler"};
  // Set equality fails on a missing name and on an extra one, so a newly exported symbol must be
  // added to the list above.
  EXPECT_EQ(names, expected);
}

// Loading and unloading again and again gives a complete catalogue every time.
TEST(PluginLibraryReload, EachLoadBuildsTheCatalogueAfresh) {
  for (int round = 0; round < 20; ++round) {
    // Declared inside the loop so that each round opens the library through a new object. The
    // descriptors obtained from it are used before close and not kept for the next round.
    Library lib;
    ASSERT_TRUE(lib.ok()) << Library::error();
    for (const auto& row : kPlugins) {
      const LADSPA_Descriptor* d = lib.descriptor(row.index);
      ASSERT_NE(d, nullptr) << "round " << round;
      EXPECT_EQ(d->UniqueID, row.id);
      EXPECT_EQ(d->PortCount, row.ports->size());
    }
    EXPECT_EQ(lib.descriptor(3), nullptr);
    ASSERT_TRUE(lib.close()) << Library::error();
  }
}

}  // namespace
