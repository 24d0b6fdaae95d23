// The bundle's metadata as lilv reads it, against the LADSPA descriptors of
// the built library: every LADSPA port in the same place with the same name,
// kind, range, default and properties; the stable URIs and symbols; units,
// scale points and channel roles; the latency and gain-reduction outputs;
// features; the presets.
#include <gtest/gtest.h>
#include <lilv/lilv.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/library.h"

namespace {

using zentiq::test::Library;

// The static local loads the library on the first call and keeps it for the rest of the run, so
// the tests here share one instance and the descriptors they hold stay valid.
Library& ladspa() {
  static Library lib;
  return lib;
}

// Both namespaces are literals so that the preprocessor's text joins with a neighbouring literal,
// as in LV2_NS "InputPort". A name known only at run time needs a std::string on one side of the +
// instead.
#define LV2_NS "http://lv2plug.in/ns/lv2core#"
#define PG_NS "http://lv2plug.in/ns/ext/port-groups#"

// The link-mode labels of the LADSPA RDF (packaging/zentiq.rdf), by value.
std::map<float, std::string> rdfLinkLabels() {
  // A file that cannot be opened yields empty text and so an empty map. The caller's check for
  // four labels turns that into a failure.
  std::ifstream f(ZENTIQ_RDF);
  std::stringstream text;
  text << f.rdbuf();
  // This is a text match, not an RDF parse: value must come before label, one space apart, and be
  // a plain whole number.
  const std::regex point(R"re(<ladspa:Point rdf:value="([0-9]+)" ladspa:hasLabel="([^"]*)")re");
  std::map<float, std::string> labels;
  // The match iterators point into this string, so it needs a name and must outlive the loop; a
  // temporary from text.str() would leave them dangling.
  const std::string all = text.str();
  // Group 1 is the value and group 2 the label, so a point with rdf:value="2" is stored under
  // 2.0f. Small whole numbers are exact as floats, which makes them usable as keys.
  for (std::sregex_iterator m(all.begin(), all.end(), point), end; m != end; ++m) labels[std::stof((*m)[1])] = (*m)[2];
  return labels;
}

// Fixture whose lilv world is loaded once for the whole suite and shared through static members.
// Tests read from it, and the helpers below hide which lilv nodes the caller has to free.
class Lv2Metadata : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = lilv_world_new();
    // lilv wants a bundle URI that names a directory, hence the trailing slash joined to the path
    // macro.
    LilvNode* bundle = lilv_new_file_uri(world_, nullptr, ZENTIQ_LV2_BUNDLE "/");
    // Loading this one bundle, rather than everything installed on the machine, is what lets a
    // test count the plug-ins in the world.
    lilv_world_load_bundle(world_, bundle);
    lilv_node_free(bundle);
  }
  static void TearDownTestSuite() {
    // The nodes were created in this world, so they have to go before the world does.
    for (LilvNode* n : nodes_) lilv_node_free(n);
    nodes_.clear();
    lilv_world_free(world_);
  }
  // Makes a node and keeps it until the suite ends, so that a call can stand directly in an
  // argument list with nothing to free. Asking twice for the same URI makes two nodes, since the
  // set compares pointers and not text.
  static const LilvNode* uri(const std::string& u) {
    LilvNode* n = lilv_new_uri(world_, u.c_str());
    nodes_.insert(n);
    return n;
  }
  // Gives null when the bundle has no plug-in of that URI, so callers assert on the result first.
  // The plug-in belongs to the world and is not freed by the caller.
  static const LilvPlugin* plugin(const char* u) {
    return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri(u));
  }
  // A missing node becomes the text "(none)", which lets a test expect absence with the same
  // string comparison it uses for a value.
  static std::string text(const LilvNode* n) { return n ? lilv_node_as_string(n) : std::string("(none)"); }
  // lilv_port_get hands over a node that the caller owns, or null. The text is copied out before
  // the node is freed.
  static std::string value(const LilvPlugin* p, const LilvPort* port, const char* predicate) {
    LilvNode* n = lilv_port_get(p, port, uri(predicate));
    const std::string s = text(n);
    lilv_node_free(n);
    return s;
  }

  static LilvWorld* world_;
  // Owns what uri() has handed out; TearDownTestSuite empties it.
  static std::set<LilvNode*> nodes_;
};

LilvWorld* Lv2Metadata::world_ = nullptr;
std::set<LilvNode*> Lv2Metadata::nodes_;

// The plug-ins' interface, written out: URIs and port symbols are what hosts
// and saved sessions hold on to, so they must never change by accident.
struct Expected {
  const char* uri;
  // Position in the library's descriptor list, as passed to descriptor(), not the plug-in's LADSPA
  // unique ID.
  unsigned long ladspaIndex;
  std::vector<std::string> symbols;  // every port, in port order
};

// The LADSPA ports come first, in LADSPA order, so that one index means the same port in both
// formats. Behind them follow latency, the gain-reduction meters and enabled. In 5.1, latency has
// index 20, which the first test requires to equal the descriptor's PortCount.
const Expected kExpected[] = {
    {"urn:zentiq:mono", 0, {"threshold", "output", "isp", "in", "out", "latency", "gain_reduction", "enabled"}},
    {"urn:zentiq:stereo",
     1,
     {"threshold", "output", "isp", "in_left", "out_left", "in_right", "out_right", "latency", "gain_reduction",
      "enabled"}},
    {"urn:zentiq:5dot1",
     2,
     {"threshold_quad",
      "output_quad",
      "threshold_center",
      "output_center",
      "threshold_lfe",
      "output_lfe",
      "link_mode",
      "isp",
      "in_front_left",
      "out_front_left",
      "in_front_right",
      "out_front_right",
      "in_center",
      "out_center",
      "in_lfe",
      "out_lfe",
      "in_back_left",
      "out_back_left",
      "in_back_right",
      "out_back_right",
      "latency",
      "gain_reduction_quad",
      "gain_reduction_center",
      "gain_reduction_lfe",
      "enabled"}},
};

// The channel role that an audio port's name announces.
const std::map<std::string, std::string> kRoles = {
    {"Left", "left"},          {"Right", "right"},          {"Front Left", "left"},
    {"Front Right", "right"},  {"Center", "center"},        {"LFE", "lowFrequencyEffects"},
    {"Back Left", "rearLeft"}, {"Back Right", "rearRight"},
};

// Takes the text between the first parenthesis and the last character, which is assumed to be the
// closing one. For "Input (Front Left)", open is 6 and the size 18, so 18 - 6 - 2 = 10 characters
// remain: "Front Left". A name without a parenthesis gives an empty role, which kRoles does not
// contain.
std::string roleInName(const std::string& name) {
  const size_t open = name.find('(');
  if (open == std::string::npos) return "";
  return name.substr(open + 1, name.size() - open - 2);
}

TEST_F(Lv2Metadata, PluginsAndPortsMatchTheLadspaDescriptors) {
  ASSERT_TRUE(ladspa().ok()) << Library::error();
  // Three limiters and three maximizers make six. A plug-in added to the bundle fails here until
  // the tests know about it.
  EXPECT_EQ(lilv_plugins_size(lilv_world_get_all_plugins(world_)), std::size(kExpected) + 3);  // and the maximizers
  for (const Expected& info : kExpected) {
    SCOPED_TRACE(info.uri);
    const LilvPlugin* p = plugin(info.uri);
    ASSERT_NE(p, nullptr);
    const LADSPA_Descriptor* d = ladspa().descriptor(info.ladspaIndex);
    ASSERT_NE(d, nullptr);
    const bool grouped = d->PortCount > 5;  // stereo and 5.1: audio ports in port groups
    // The name is a new node that the caller frees, unlike the port symbols read below, which stay
    // the property of the plug-in.
    LilvNode* name = lilv_plugin_get_name(p);
    EXPECT_EQ(text(name), d->Name);
    lilv_node_free(name);
    EXPECT_TRUE(lilv_plugin_verify(p));
    // Fatal on a mismatch, because the loops and index sums below rely on this number of ports.
    ASSERT_EQ(lilv_plugin_get_num_ports(p), info.symbols.size());
    for (uint32_t i = 0; i < info.symbols.size(); ++i)
      EXPECT_EQ(text(lilv_port_get_symbol(p, lilv_plugin_get_port_by_index(p, i))), info.symbols[i]) << i;
    // Whatever is neither a LADSPA port, latency nor enabled is a meter. Stereo has 10 symbols and
    // 7 LADSPA ports, so 10 - 7 - 2 = 1; 5.1 has 25 and 20, so 25 - 20 - 2 = 3.
    const unsigned groupCount =
        static_cast<unsigned>(info.symbols.size() - d->PortCount - 2);  // less latency and enabled

    for (uint32_t i = 0; i < d->PortCount; ++i) {
      SCOPED_TRACE(d->PortNames[i]);
      const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
      ASSERT_NE(port, nullptr);
      const LADSPA_PortDescriptor k = d->PortDescriptors[i];
      const LADSPA_PortRangeHint& h = d->PortRangeHints[i];
      LilvNode* portName = lilv_port_get_name(p, port);
      EXPECT_EQ(text(portName), d->PortNames[i]);
      lilv_node_free(portName);
      // The LADSPA macros yield the masked bit, not 0 or 1, so != 0 is needed before comparing
      // with lilv's bool. Comparing for equality also catches a class that the port should not
      // have.
      EXPECT_EQ(lilv_port_is_a(p, port, uri(LV2_NS "InputPort")), LADSPA_IS_PORT_INPUT(k) != 0);
      EXPECT_EQ(lilv_port_is_a(p, port, uri(LV2_NS "OutputPort")), LADSPA_IS_PORT_OUTPUT(k) != 0);
      EXPECT_EQ(lilv_port_is_a(p, port, uri(LV2_NS "AudioPort")), LADSPA_IS_PORT_AUDIO(k) != 0);
      EXPECT_EQ(lilv_port_is_a(p, port, uri(LV2_NS "ControlPort")), LADSPA_IS_PORT_CONTROL(k) != 0);
      const bool toggled = LADSPA_IS_HINT_TOGGLED(h.HintDescriptor) != 0;
      EXPECT_EQ(lilv_port_has_property(p, port, uri(LV2_NS "toggled")), toggled);
      EXPECT_EQ(lilv_port_has_property(p, port, uri(LV2_NS "integer")), LADSPA_IS_HINT_INTEGER(h.HintDescriptor) != 0);
      // The unit follows from the port's name: a name ending in "(dB)" must carry the decibel
      // unit, and another name must carry no unit at all.
      const bool dB = std::string_view(d->PortNames[i]).ends_with("(dB)");
      EXPECT_EQ(value(p, port, "http://lv2plug.in/ns/extensions/units#unit"),
                dB ? "http://lv2plug.in/ns/extensions/units#db" : "(none)");
      if (LADSPA_IS_PORT_CONTROL(k)) {
        LilvNode *def, *min, *max;
        // lilv makes a new node for each of the three, or null where the metadata lacks it. They
        // are asserted before being read and freed below.
        lilv_port_get_range(p, port, &def, &min, &max);
        ASSERT_TRUE(def && min && max);
        // The default is a code held in several bits, not a set of flags, and the code for 1
        // includes the bit that stands for 0. It therefore has to be masked and compared as a
        // whole.
        const int defaultBits = h.HintDescriptor & LADSPA_HINT_DEFAULT_MASK;
        EXPECT_EQ(lilv_node_as_float(def), defaultBits == LADSPA_HINT_DEFAULT_1 ? 1.0f : 0.0f);
        EXPECT_TRUE(defaultBits == LADSPA_HINT_DEFAULT_1 || defaultBits == LADSPA_HINT_DEFAULT_0);
        // A LADSPA toggle is described by its hint and not by bounds, so LV2 must state 0 to 1
        // whatever the bound fields hold.
        EXPECT_EQ(lilv_node_as_float(min), toggled ? 0.0f : h.LowerBound);
        EXPECT_EQ(lilv_node_as_float(max), toggled ? 1.0f : h.UpperBound);
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        // The link mode: an enumeration of its four values, each named.
        LilvScalePoints* points = lilv_port_get_scale_points(p, port);
        const bool link = std::string_view(d->PortNames[i]) == "Link Mode";
        EXPECT_EQ(lilv_port_has_property(p, port, uri(LV2_NS "enumeration")), link);
        if (link) {  // named as the LADSPA RDF names them
          // Keyed by value, so the order in which lilv returns the scale points does not matter.
          std::map<float, std::string> labels;
          LILV_FOREACH(scale_points, it, points) {
            const LilvScalePoint* sp = lilv_scale_points_get(points, it);
            labels[lilv_node_as_float(lilv_scale_point_get_value(sp))] = text(lilv_scale_point_get_label(sp));
          }
          const std::map<float, std::string> rdf = rdfLinkLabels();
          EXPECT_EQ(labels, rdf);
          // Without this, two empty maps would compare equal and pass.
          EXPECT_EQ(rdf.size(), 4u);
        } else {
          EXPECT_EQ(points, nullptr);
        }
        lilv_scale_points_free(points);
      } else if (grouped) {
        // Audio ports of stereo and 5.1: in the input or output group, with
        // the channel role of their name.
        const std::string role = roleInName(d->PortNames[i]);
        // Fatal, because at() below throws on a role that is not in the map.
        ASSERT_TRUE(kRoles.count(role)) << role;
        // The designation is a full URI: "Back Left" maps to rearLeft in the port-groups
        // namespace.
        EXPECT_EQ(value(p, port, LV2_NS "designation"), PG_NS + kRoles.at(role));
        // A group is named by the plug-in's URI with a fragment, for example urn:zentiq:stereo#in
        // for both inputs of the stereo plug-in.
        EXPECT_EQ(value(p, port, PG_NS "group"), std::string(info.uri) + (LADSPA_IS_PORT_INPUT(k) ? "#in" : "#out"));
      }
    }

    // The additions: latency, then gain reduction per group.
    EXPECT_TRUE(lilv_plugin_has_latency(p));
    // LADSPA ports take the indices 0 to PortCount - 1, so the first added port has the index
    // PortCount.
    EXPECT_EQ(lilv_plugin_get_latency_port_index(p), d->PortCount);
    const LilvPort* latency = lilv_plugin_get_port_by_index(p, d->PortCount);
    EXPECT_TRUE(lilv_port_is_a(p, latency, uri(LV2_NS "OutputPort")));
    EXPECT_TRUE(lilv_port_is_a(p, latency, uri(LV2_NS "ControlPort")));
    // Latency is marked twice, by designation here and by the reportsLatency property below, so
    // that a host looking for either finds it.
    EXPECT_EQ(value(p, latency, LV2_NS "designation"), LV2_NS "latency");
    EXPECT_TRUE(lilv_port_has_property(p, latency, uri(LV2_NS "reportsLatency")));
    for (unsigned g = 0; g < groupCount; ++g) {
      // The 1 steps over the latency port. In 5.1 the three meters are thus ports 21, 22 and 23.
      const LilvPort* gr = lilv_plugin_get_port_by_index(p, d->PortCount + 1 + g);
      EXPECT_TRUE(lilv_port_is_a(p, gr, uri(LV2_NS "OutputPort")));
      EXPECT_TRUE(lilv_port_is_a(p, gr, uri(LV2_NS "ControlPort")));
      EXPECT_EQ(value(p, gr, "http://lv2plug.in/ns/extensions/units#unit"), "http://lv2plug.in/ns/extensions/units#db");
      LilvNode *min = nullptr, *max = nullptr;
      lilv_port_get_range(p, gr, nullptr, &min, &max);
      EXPECT_TRUE(min && max && lilv_node_as_float(min) == 0.0f && lilv_node_as_float(max) == 30.0f);
      lilv_node_free(min);
      lilv_node_free(max);
    }
    // Last, the bypass switch that hosts recognise by its designation: on by default.
    const LilvPort* enabled = lilv_plugin_get_port_by_index(p, d->PortCount + 1 + groupCount);
    // For mono this is port 5 + 1 + 1 = 7, the last of its eight.
    EXPECT_TRUE(lilv_port_is_a(p, enabled, uri(LV2_NS "InputPort")));
    EXPECT_TRUE(lilv_port_is_a(p, enabled, uri(LV2_NS "ControlPort")));
    EXPECT_EQ(value(p, enabled, LV2_NS "designation"), LV2_NS "enabled");
    EXPECT_TRUE(lilv_port_has_property(p, enabled, uri(LV2_NS "toggled")));
    LilvNode* def = nullptr;
    lilv_port_get_range(p, enabled, &def, nullptr, nullptr);
    EXPECT_TRUE(def && lilv_node_as_float(def) == 1.0f);
    lilv_node_free(def);

    // Hard real-time capable, nothing required, in place allowed, not live.
    LilvNodes* required = lilv_plugin_get_required_features(p);
    EXPECT_EQ(lilv_nodes_size(required), 0u);
    lilv_nodes_free(required);
    // lilv counts required and optional features alike here. As the required list is empty, a true
    // result means the feature is declared as optional.
    EXPECT_TRUE(lilv_plugin_has_feature(p, uri(LV2_NS "hardRTCapable")));
    EXPECT_FALSE(lilv_plugin_has_feature(p, uri(LV2_NS "inPlaceBroken")));
    EXPECT_FALSE(lilv_plugin_has_feature(p, uri(LV2_NS "isLive")));
  }
}

// Every preset applies to one plug-in and sets each of its controls by a
// known symbol to a value inside the control's range.
TEST_F(Lv2Metadata, PresetsSetEveryControlInRange) {
  for (const Expected& info : kExpected) {
    SCOPED_TRACE(info.uri);
    const LilvPlugin* p = plugin(info.uri);
    ASSERT_NE(p, nullptr);
    const LADSPA_Descriptor* d = ladspa().descriptor(info.ladspaIndex);
    ASSERT_NE(d, nullptr);
    // This returns the presets' URIs; what a preset contains is still to be loaded.
    LilvNodes* presets = lilv_plugin_get_related(p, uri("http://lv2plug.in/ns/ext/presets#Preset"));
    EXPECT_EQ(lilv_nodes_size(presets), 3u);
    LILV_FOREACH(nodes, it, presets) {
      const LilvNode* preset = lilv_nodes_get(presets, it);
      SCOPED_TRACE(text(preset));
      // lilv reads a preset's own data on request. Without this call the search for its ports
      // below could come back empty.
      lilv_world_load_resource(world_, preset);
      LilvNodes* ports = lilv_world_find_nodes(world_, preset, uri(LV2_NS "port"), nullptr);
      std::set<std::string> set;
      LILV_FOREACH(nodes, pi, ports) {
        const LilvNode* port = lilv_nodes_get(ports, pi);
        LilvNode* symbol = lilv_world_get(world_, port, uri(LV2_NS "symbol"), nullptr);
        LilvNode* v = lilv_world_get(world_, port, uri("http://lv2plug.in/ns/ext/presets#value"), nullptr);
        // Both nodes must exist before the symbol is looked up and the value compared.
        ASSERT_TRUE(symbol && v);
        const LilvPort* target = lilv_plugin_get_port_by_symbol(p, symbol);
        ASSERT_NE(target, nullptr) << text(symbol);
        LilvNode *def, *min, *max;
        lilv_port_get_range(p, target, &def, &min, &max);
        EXPECT_GE(lilv_node_as_float(v), lilv_node_as_float(min)) << text(symbol);
        EXPECT_LE(lilv_node_as_float(v), lilv_node_as_float(max)) << text(symbol);
        set.insert(text(symbol));
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        lilv_node_free(symbol);
        lilv_node_free(v);
      }
      lilv_nodes_free(ports);
      std::set<std::string> controls;
      // The loop ends at PortCount, so latency, the meters and enabled are not in the expected
      // set, and a preset that stored the bypass switch would fail. Symbols and descriptors can
      // share the index i because the LADSPA ports come first.
      for (unsigned long i = 0; i < d->PortCount; ++i)
        if (LADSPA_IS_PORT_CONTROL(d->PortDescriptors[i])) controls.insert(info.symbols[i]);
      // Set equality catches a control that the preset leaves out as well as a port that it should
      // not touch.
      EXPECT_EQ(set, controls);
    }
    lilv_nodes_free(presets);
  }
}

// The maximizers' interface, written out as a host's author reads it: their
// own controls with ranges and defaults, the audio ports of their layout
// named and grouped as the limiters', then latency, one gain-reduction meter
// and the bypass switch.
TEST_F(Lv2Metadata, MaximizersPortsAndRanges) {
  // What one control port must declare. Where db is false, the port must have no unit.
  struct Control {
    const char* symbol;
    float minimum, maximum, defaultValue;
    const char* property;  // toggled, integer, enumeration or null
    bool db;
  };
  // In port order: the position in this list is the port index.
  const std::vector<Control> controls = {{"drive", 0, 30, 0, nullptr, true},
                                         {"ceiling", -30, 0, -1, nullptr, true},
                                         {"isp", 0, 1, 1, "toggled", false},
                                         {"stages", 1, 4, 3, "integer", false}};
  const Control link = {"link_mode", 0, 3, 1, "enumeration", false};
  // The audio symbols alternate input and output, channel by channel. The group class is null for
  // mono, whose ports are not checked for a group.
  const struct {
    const char* uri;
    const char* name;
    std::vector<std::string> audio;
    const char* groupClass;
  } kMaximizers[] = {
      {"urn:zentiq:maximizer-mono", "Zentiq Maximizer Mono", {"in", "out"}, nullptr},
      {"urn:zentiq:maximizer-stereo",
       "Zentiq Maximizer Stereo",
       {"in_left", "out_left", "in_right", "out_right"},
       PG_NS "StereoGroup"},
      {"urn:zentiq:maximizer-5dot1",
       "Zentiq Maximizer 5.1",
       {"in_front_left", "out_front_left", "in_front_right", "out_front_right", "in_center", "out_center", "in_lfe",
        "out_lfe", "in_back_left", "out_back_left", "in_back_right", "out_back_right"},
       PG_NS "FivePointOneGroup"},
  };
  for (const auto& m : kMaximizers) {
    SCOPED_TRACE(m.uri);
    const LilvPlugin* p = plugin(m.uri);
    ASSERT_NE(p, nullptr);
    LilvNode* name = lilv_plugin_get_name(p);
    EXPECT_EQ(text(name), m.name);
    lilv_node_free(name);
    std::vector<Control> own = controls;
    // Twelve audio ports mean 5.1, the one layout with a link mode. It goes behind stages, at
    // index 4, and moves the audio ports up by one.
    if (m.audio.size() == 12) own.push_back(link);
    const uint32_t audioAt = static_cast<uint32_t>(own.size());
    // The 3 are latency, the meter and the bypass switch: 4 + 2 + 3 = 9 ports for mono and 5 + 12
    // + 3 = 20 for 5.1.
    ASSERT_EQ(lilv_plugin_get_num_ports(p), audioAt + m.audio.size() + 3);
    for (uint32_t i = 0; i < own.size(); ++i) {
      const Control& c = own[i];
      SCOPED_TRACE(c.symbol);
      const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
      EXPECT_EQ(text(lilv_port_get_symbol(p, port)), c.symbol);
      EXPECT_TRUE(lilv_port_is_a(p, port, uri(LV2_NS "InputPort")));
      EXPECT_TRUE(lilv_port_is_a(p, port, uri(LV2_NS "ControlPort")));
      LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
      lilv_port_get_range(p, port, &def, &min, &max);
      ASSERT_TRUE(def && min && max);
      EXPECT_EQ(lilv_node_as_float(min), c.minimum);
      EXPECT_EQ(lilv_node_as_float(max), c.maximum);
      EXPECT_EQ(lilv_node_as_float(def), c.defaultValue);
      lilv_node_free(def);
      lilv_node_free(min);
      lilv_node_free(max);
      if (c.property) {
        EXPECT_TRUE(lilv_port_has_property(p, port, uri(std::string(LV2_NS) + c.property)));
      }
      EXPECT_EQ(value(p, port, "http://lv2plug.in/ns/extensions/units#unit"),
                c.db ? "http://lv2plug.in/ns/extensions/units#db" : "(none)");
    }
    for (uint32_t i = 0; i < m.audio.size(); ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(p, audioAt + i);
      EXPECT_EQ(text(lilv_port_get_symbol(p, port)), m.audio[i]);
      EXPECT_TRUE(lilv_port_is_a(p, port, uri(LV2_NS "AudioPort")));
      // Even positions in the audio list are inputs and odd ones outputs, which also picks the
      // group below.
      EXPECT_TRUE(lilv_port_is_a(p, port, uri(std::string(LV2_NS) + (i % 2 ? "OutputPort" : "InputPort"))));
      if (m.groupClass) {
        EXPECT_EQ(value(p, port, PG_NS "group"), std::string(m.uri) + (i % 2 ? "#out" : "#in"));
      }
    }
    // For 5.1 this is 5 + 12 = 17, with the meter at 18 and the bypass switch at 19.
    const uint32_t latency = audioAt + static_cast<uint32_t>(m.audio.size());
    EXPECT_TRUE(lilv_plugin_has_latency(p));
    EXPECT_EQ(lilv_plugin_get_latency_port_index(p), latency);
    const LilvPort* meter = lilv_plugin_get_port_by_index(p, latency + 1);
    EXPECT_EQ(text(lilv_port_get_symbol(p, meter)), "gain_reduction");
    EXPECT_TRUE(lilv_port_is_a(p, meter, uri(LV2_NS "OutputPort")));
    const LilvPort* enabled = lilv_plugin_get_port_by_index(p, latency + 2);
    EXPECT_EQ(value(p, enabled, LV2_NS "designation"), LV2_NS "enabled");
    EXPECT_TRUE(lilv_plugin_has_feature(p, uri(LV2_NS "hardRTCapable")));
    LilvNodes* required = lilv_plugin_get_required_features(p);
    EXPECT_EQ(lilv_nodes_size(required), 0u);
    lilv_nodes_free(required);
  }
}

}  // namespace
