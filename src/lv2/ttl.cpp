// Writes the Turtle files of the LV2 bundle (manifest.ttl, zentiq.ttl,
// presets.ttl) into the directory given as the only argument. The ports are
// described from the LADSPA library's own descriptors (names, kinds, bounds,
// defaults, properties) and the port table (symbols, kinds of control), so
// both editions show one description of the ports.
#include <ladspa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "host/reduction.h"
#include "lv2/bundle.h"
#include "lv2/presets.h"

// Called directly, so the definition must be linked into this program. main writes plug-in 0 first
// and writePlugin stops on a null descriptor, so the later dereferences, for the maker text and in
// writePreset, rest on that order.
extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);

namespace zentiq::lv2 {
namespace {

// A relative reference in the manifest, resolved against the bundle directory, so it must equal
// the file name of the installed binary.
constexpr const char* kBinary = "zentiq_lv2.so";

// Each file is parsed on its own and so starts with this block; a prefix used by any writer below
// has to be declared here.
constexpr const char* kPrefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
    "@prefix props: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

// Exits without unwinding the callers. Since it never returns, ladspaDefault can end in it without
// a return value.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "zentiq_lv2_ttl: %s\n", why.c_str());
  std::exit(1);
}

// A Turtle decimal that reads back as the same float.
std::string number(double v) {
  char text[32];
  // Nine significant digits are enough to tell any two floats apart: 0.1f prints as 0.100000001.
  std::snprintf(text, sizeof text, "%.9g", v);
  std::string s = text;
  // A bare integer would be a Turtle integer, so -1 becomes -1.0; text that already has a point or
  // an exponent stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// The default that a LADSPA hint selects, for the hints the plug-ins use.
float ladspaDefault(const LADSPA_PortRangeHint& h) {
  // The mask drops the other hint bits, such as toggled and integer, which may be set along with
  // the default.
  switch (h.HintDescriptor & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_0:
      return 0.0f;
    case LADSPA_HINT_DEFAULT_1:
      return 1.0f;
    case LADSPA_HINT_DEFAULT_MINIMUM:
      return h.LowerBound;
    case LADSPA_HINT_DEFAULT_MAXIMUM:
      return h.UpperBound;
  }
  // Any other default, or none, stops the program rather than putting a guessed value into the
  // bundle.
  fail("a port hint whose default has no LV2 form here");
}

// Returns the reference with its angle brackets, for example <urn:zentiq:stereo#in>, so callers
// insert it bare.
std::string groupUri(const Plugin& p, const char* which) { return std::string("<") + p.uri + "#" + which + ">"; }

// The range of a control as the Turtle gives it: a limiter's from its
// LADSPA hint, a maximizer's from the bundle's table.
ControlRange rangeOf(const Plugin& p, const LADSPA_Descriptor* d, unsigned long i) {
  // Must come before the hint is read, because d is null for a maximizer.
  if (p.ranges) return p.ranges[i];
  const LADSPA_PortRangeHint& h = d->PortRangeHints[i];
  // LADSPA gives the bounds of a toggled port no meaning, so its range is set to 0 to 1 here.
  const bool toggled = LADSPA_IS_HINT_TOGGLED(h.HintDescriptor) != 0;
  return {toggled ? 0.0f : h.LowerBound, toggled ? 1.0f : h.UpperBound, ladspaDefault(h), toggled,
          LADSPA_IS_HINT_INTEGER(h.HintDescriptor) != 0};
}

// Port i of the table; d is the limiter's LADSPA descriptor (null for a
// maximizer), whose kinds and names the port must have.
// Audio ports come in pairs, a channel's input and then its output: the
// channel of audio port i is half the number of audio ports before it.
unsigned long audioPortsBefore(const Plugin& p, unsigned long i) {
  // Counting is needed because the control ports come first and differ in number. In the stereo
  // maximizer, ports 6 and 7 have two and three audio ports before them; halved, both give channel
  // 1, "right".
  unsigned long n = 0;
  for (unsigned long k = 0; k < i; ++k) n += LADSPA_IS_PORT_AUDIO(p.ports[k].kind) ? 1 : 0;
  return n;
}

// Writes only the inside of a port's brackets and ends without a separator. Each optional property
// therefore brings its own leading semicolon, and the caller closes the port.
void writeTablePort(std::ostream& o, const Plugin& p, const LADSPA_Descriptor* d, unsigned long i) {
  const PortInfo& info = p.ports[i];
  const LADSPA_PortDescriptor kind = info.kind;
  // The plug-in passes buffers on to LADSPA by this same index, so a table out of step would
  // connect them to the wrong ports.
  if (d && d->PortDescriptors[i] != kind) fail(std::string("port table and descriptor differ at ") + info.symbol);
  o << "    a lv2:" << (LADSPA_IS_PORT_INPUT(kind) ? "InputPort" : "OutputPort")
    << ", lv2:" << (LADSPA_IS_PORT_AUDIO(kind) ? "AudioPort" : "ControlPort") << " ;\n"
    << "    lv2:index " << i << " ;\n"
    << "    lv2:symbol \"" << info.symbol << "\" ;\n"
    << "    lv2:name \"" << (d ? d->PortNames[i] : info.name) << "\"";
  if (LADSPA_IS_PORT_CONTROL(kind)) {
    const ControlRange r = rangeOf(p, d, i);
    o << " ;\n    lv2:default " << number(r.defaultValue) << " ;\n    lv2:minimum " << number(r.minimum)
      << " ;\n    lv2:maximum " << number(r.maximum);
    if (r.toggled) o << " ;\n    lv2:portProperty lv2:toggled";
    if (r.integer) o << " ;\n    lv2:portProperty lv2:integer";
    if (info.hint == Hint::level) o << " ;\n    units:unit units:db";
    // The modes form one comma-separated list of scale points; the comma goes before each point
    // except the first.
    if (info.hint == Hint::link) {
      o << " ;\n    lv2:portProperty lv2:enumeration ;\n    lv2:scalePoint";
      for (std::size_t m = 0; m < std::size(kLinkModeNames); ++m)
        o << (m ? " ," : "") << " [\n      rdfs:label \"" << kLinkModeNames[m].label << "\" ;\n      rdf:value "
          << number(kLinkModeNames[m].value) << "\n    ]";
    }
  }
  // The mono plug-ins have neither a group class nor channel roles, so this test also guards the
  // read of p.channels.
  if (LADSPA_IS_PORT_AUDIO(kind) && p.groupClass)
    o << " ;\n    pg:group " << groupUri(p, LADSPA_IS_PORT_INPUT(kind) ? "in" : "out") << " ;\n"
      << "    lv2:designation pg:" << p.channels[audioPortsBefore(p, i) / 2];
}

void writePlugin(std::ostream& o, const Plugin& p) {
  const LADSPA_Descriptor* d = p.ranges ? nullptr : ladspa_descriptor(p.ladspaIndex);
  if (!p.ranges && !d) fail("the LADSPA catalogue is empty");
  // The added ports are numbered from ladspaPortCount on, and the loop below reads the
  // descriptor's arrays up to that count, so both must agree.
  if (d && d->PortCount != p.ladspaPortCount) fail(std::string("port count differs for ") + d->Label);
  const LADSPA_Descriptor& limiter = *ladspa_descriptor(0);  // maker and copyright
  // The groups are subjects of their own, written before the plug-in and tied to it by URI from
  // its ports and main input and output.
  if (p.groupClass) {
    o << groupUri(p, "in") << "\n  a pg:" << p.groupClass << ", pg:InputGroup ;\n  lv2:symbol \"in\" ;\n"
      << "  rdfs:label \"Input\" .\n\n"
      << groupUri(p, "out") << "\n  a pg:" << p.groupClass << ", pg:OutputGroup ;\n  lv2:symbol \"out\" ;\n"
      << "  rdfs:label \"Output\" ;\n  pg:source " << groupUri(p, "in") << " .\n\n";
  }
  // Names and other texts go between the quotes unescaped, so they must not contain a double quote
  // or a backslash.
  o << "<" << p.uri << ">\n"
    << "  a lv2:Plugin, lv2:LimiterPlugin, doap:Project ;\n"
    << "  doap:name \"" << (d ? d->Name : p.name) << "\" ;\n";
  if (d)
    o << "  rdfs:comment \"Look-ahead brick-wall peak limiter that raises loudness (LADSPA label " << d->Label << ", "
      << d->UniqueID << "). " << d->Copyright << "\" ;\n";
  else
    o << "  rdfs:comment \"Loudness maximizer: 1 to " << kMaxStages
      << " look-ahead brick-wall limiter stages in series share the drive, the last one holds the ceiling. "
      << limiter.Copyright << "\" ;\n";
  o << "  doap:maintainer [ foaf:name \"" << limiter.Maker << "\" ] ;\n"
    << "  lv2:minorVersion " << ZENTIQ_VERSION_MINOR << " ;\n"
    << "  lv2:microVersion 0 ;\n"
    << "  lv2:optionalFeature lv2:hardRTCapable ;\n";
  if (p.groupClass)
    o << "  pg:mainInput " << groupUri(p, "in") << " ;\n  pg:mainOutput " << groupUri(p, "out") << " ;\n";
  // Opens the first port's bracket. Each pass of the loop closes its port and opens the next, so
  // the latency port finds a bracket already open.
  o << "  lv2:port [\n";
  for (unsigned long i = 0; i < p.ladspaPortCount; ++i) {
    writeTablePort(o, p, d, i);
    o << "\n  ] , [\n";
  }
  // The stereo maximizer has 8 table ports, so latency is port 8, its single gain reduction 9 and
  // enabled 10.
  o << "    a lv2:OutputPort, lv2:ControlPort ;\n"
    << "    lv2:index " << latencyPort(p) << " ;\n"
    << "    lv2:symbol \"latency\" ;\n"
    << "    lv2:name \"Latency\" ;\n"
    << "    lv2:designation lv2:latency ;\n"
    << "    lv2:portProperty lv2:reportsLatency, lv2:integer, props:notOnGUI ;\n"
    << "    lv2:minimum 0 ;\n"
    << "    lv2:maximum " << maxLatency(p) << " ;\n"
    << "    units:unit units:frame\n";
  // Each block first closes the port before it. The maximum is the same kMeterRangeDb to which
  // run() limits the value.
  for (unsigned g = 0; g < p.groupCount; ++g)
    o << "  ] , [\n"
      << "    a lv2:OutputPort, lv2:ControlPort ;\n"
      << "    lv2:index " << reductionPort(p, g) << " ;\n"
      << "    lv2:symbol \"" << p.groups[g].symbol << "\" ;\n"
      << "    lv2:name \"" << p.groups[g].name << "\" ;\n"
      << "    lv2:default 0.0 ;\n"
      << "    lv2:minimum 0.0 ;\n"
      << "    lv2:maximum " << number(kMeterRangeDb) << " ;\n"
      << "    units:unit units:db\n";
  // The default of 1 agrees with isEnabled, which takes an unconnected port as on.
  o << "  ] , [\n"
    << "    a lv2:InputPort, lv2:ControlPort ;\n"
    << "    lv2:index " << enabledPort(p) << " ;\n"
    << "    lv2:symbol \"enabled\" ;\n"
    << "    lv2:name \"Enabled\" ;\n"
    << "    lv2:designation lv2:enabled ;\n"
    << "    lv2:portProperty lv2:toggled ;\n"
    << "    lv2:default 1 ;\n"
    << "    lv2:minimum 0 ;\n"
    << "    lv2:maximum 1\n";
  o << "  ] .\n\n";
}

// The index counts in kPlugins, so only limiters can be given; their descriptors were checked when
// writePlugin ran.
void writePreset(std::ostream& o, unsigned plugin, const Setting& setting) {
  const Plugin& p = kPlugins[plugin];
  const LADSPA_Descriptor& d = *ladspa_descriptor(p.ladspaIndex);
  o << "<" << presetUri(plugin, setting) << ">\n"
    << "  a pset:Preset ;\n"
    << "  lv2:appliesTo <" << p.uri << "> ;\n"
    << "  rdfs:label \"" << setting.label << "\" ;\n"
    << "  rdfs:comment \"" << setting.comment << "\" ;\n"
    << "  lv2:port";
  // The separator cannot depend on i, since audio ports are skipped and the first control need not
  // be port 0.
  bool first = true;
  for (unsigned long i = 0; i < p.ladspaPortCount; ++i) {
    if (!LADSPA_IS_PORT_CONTROL(p.ports[i].kind)) continue;
    // Every control port is written, with its default where the setting names none, so loading a
    // preset also resets the link mode.
    o << (first ? "" : " ,") << " [\n    lv2:symbol \"" << p.ports[i].symbol << "\" ;\n    pset:value "
      << number(presetValue(setting, p.ports[i], ladspaDefault(d.PortRangeHints[i]))) << "\n  ]";
    first = false;
  }
  o << " .\n\n";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // A failed open makes the output above do nothing and leaves the stream failed, so this one test
  // catches both open and write errors.
  if (!f.flush()) fail("cannot write " + path);
}

}  // namespace
}  // namespace zentiq::lv2

int main(int argc, char** argv) {
  using namespace zentiq::lv2;
  if (argc != 2) fail("usage: zentiq_lv2_ttl BUNDLE_DIRECTORY");
  const std::string dir = argv[1];
  // All text is built in memory before a file is opened, so a mismatch found in the tables leaves
  // the directory untouched.
  std::ostringstream manifest, plugins, presets;
  manifest << kPrefixes;
  plugins << kPrefixes;
  presets << kPrefixes;
  for (unsigned i = 0; i < kPluginCount; ++i) {
    const Plugin& p = bundlePlugin(i);
    // The manifest holds only what a host needs to find a plug-in; the full description is reached
    // through seeAlso.
    manifest << "<" << p.uri << ">\n  a lv2:Plugin ;\n  lv2:binary <" << kBinary << "> ;\n"
             << "  rdfs:seeAlso <zentiq.ttl> .\n\n";
    writePlugin(plugins, p);
  }
  // Only the limiters get presets: 3 plug-ins times 3 settings give 9.
  for (unsigned plugin = 0; plugin < std::size(kPlugins); ++plugin)
    for (const Setting& setting : kSettings) {
      // The URI comes from presetUri here and in writePreset, so the manifest entry and the
      // preset's body name the same subject.
      manifest << "<" << presetUri(plugin, setting) << ">\n  a pset:Preset ;\n  lv2:appliesTo <" << kPlugins[plugin].uri
               << "> ;\n  rdfs:seeAlso <presets.ttl> .\n\n";
      writePreset(presets, plugin, setting);
    }
  // A failed write ends the program at that file; those written before it stay in place.
  writeFile(dir + "/manifest.ttl", manifest.str());
  writeFile(dir + "/zentiq.ttl", plugins.str());
  writeFile(dir + "/presets.ttl", presets.str());
  return 0;
}
