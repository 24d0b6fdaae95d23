/*
 * Turns finished results into plain text for a reader: a block per processed file, one table for
 * analysed files, a throughput line and an album summary. Each function builds and returns a
 * string, so printing is left to the caller. num and pad shape the figures and columns, and the
 * header lines repeat the widths used for the rows, so the two must change together. Settings come
 * in as codes that count tenths of a decibel downward, hence the -code / 10.0 throughout.
 */
#include "printers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "host/ports.h"

namespace zq {

// f must be a format for exactly one double. Text past 63 characters is cut off.
std::string num(double v, const char* f) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// A string already w long or longer comes back whole, so an oversized cell shifts the rest of its
// row instead of losing characters.
std::string pad(const std::string& s, std::size_t w, bool right) {
  if (s.size() >= w) return s;
  return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

// linkModeKey gives null for a mode it has no key for; the "?" keeps a null pointer out of the
// streams and strings this goes into.
const char* linkName(int link) {
  const char* key = zentiq::linkModeKey(link);
  return key ? key : "?";
}

std::string channelsName(int ch) {
  return ch == 1 ? "mono" : ch == 2 ? "stereo" : ch == 6 ? "5.1" : std::to_string(ch) + " ch";
}

namespace {

// A line per instance for a chain of more than one, nothing for one.
std::string stageLines(const Settings& s, const std::string& indent) {
  // processTable also uses the empty result as its sign that there is a single instance.
  const std::vector<StageSettings> stages = stageSettings(s);
  if (stages.size() < 2) return {};
  std::ostringstream o;
  o << indent << stages.size() << " instances in series:\n";
  for (std::size_t k = 0; k < stages.size(); ++k)
    o << indent << "stage " << k + 1 << ": threshold " << num(-stages[k].thresholdCode / 10.0) << " dB, output "
      << num(-stages[k].outputCode / 10.0) << " dB, inter-sample peaks " << (stages[k].isp ? "on" : "off") << "\n";
  return o.str();
}

// The widths 8, 9, 9, 12 and 17 and the two leading spaces match the header in processTable. Peaks
// are stored as linear amplitudes and are converted here: 0.5 prints as -6.02.
std::string measurementRow(const std::string& label, const Measurement& m) {
  return "  " + pad(label, 8, false) + pad(num(m.lufs), 9) + pad(num(m.lra), 9) +
         pad(num(toDb(m.samplePeak), "%+.2f"), 12) + pad(num(toDb(m.truePeak), "%+.2f"), 17) + "\n";
}

}  // namespace

std::string processTable(const JobResult& r) {
  std::ostringstream o;
  o << r.input << " -> " << r.output << (r.dryRun ? " (dry run: not written)" : "") << "\n";
  o << "  " << channelsName(r.channels) << ", " << r.rate << " Hz, " << num(double(r.frames) / r.rate, "%.2f") << " s; "
    << r.outputFormat << "\n";
  o << "  ceiling " << num(-r.requestedCeilingCode / 10.0);
  // ceilingHeld is consulted only with the guard on; without it the line says what kind of ceiling
  // was set and makes no claim that it held.
  if (r.truePeakGuard)
    o << (r.ceilingHeld ? " dBTP: held (true-peak guard)" : " dBTP: not held (true-peak guard at its limit)");
  else
    o << (r.settings.isp ? " dB: plug-in output (true-peak guard off)" : " dB: sample peak");
  o << "\n  plug-in settings: threshold " << num(-r.settings.thresholdCode / 10.0) << " dB, output "
    << num(-r.settings.ceilingCode / 10.0) << " dB, inter-sample peaks " << (r.settings.isp ? "on" : "off");
  if (r.channels == 6) o << ", link " << linkName(r.settings.link);
  // Empty for a single instance, in which case the sentence runs on after a comma. For a chain the
  // instance lines are put in between, and the wording below turns to the plural.
  const std::string stages = stageLines(r.settings, "    ");
  o << (stages.empty() ? ",\n" : ";\n" + stages) << "    after " << kPrerollSeconds << " s (" << prerollFrames(r.rate)
    << " frames) of silence from activation, " << (stages.empty() ? "its" : "their") << " output dropped with the "
    << latencyFrames(r.rate, r.settings) << "-frame delay\n";
  if (r.targetLufs) {
    // A target is met by moving one of two controls, and targetControl says which. code holds that
    // control's value, so the lines below serve both cases.
    const bool output = r.targetControl == "output";
    const int code = output ? r.settings.ceilingCode : r.settings.thresholdCode;
    o << "  target " << num(*r.targetLufs) << " LUFS: ";
    if (output)
      o << "output control lowered to " << num(-code / 10.0) << " dB (louder than the target at threshold 0 dB)";
    else
      o << "threshold " << num(-code / 10.0) << " dB";
    o << " after " << r.passes << " passes";
    // The neighbouring setting, a tenth of a decibel away: output moves up and threshold down.
    // Output code 15 (-1.5 dB) shows -1.4, threshold code 60 (-6.0 dB) shows -6.1.
    if (r.nextLufs)
      o << " (" << num(-(output ? code - 1 : code + 1) / 10.0) << " dB would give " << num(*r.nextLufs, "%.3f")
        << " LUFS)";
    if (!r.targetReached) o << "; not reached";
    o << "\n";
    if (!r.preset.empty())
      o << "  preset " << r.preset << " (" << num(*r.targetLufs) << " LUFS, " << num(-r.requestedCeilingCode / 10.0)
        << " dBTP): " << (r.meetsPreset() ? "met" : "NOT met") << "\n";
  }
  o << "  " << pad("", 8) << pad("LUFS", 9) << pad("LRA LU", 9) << pad("peak dBFS", 12) << pad("true peak dBTP", 17)
    << "\n";
  o << measurementRow("before", r.before) << measurementRow("after", r.after);
  o << "  gain reduction: max " << num(r.maxGainReduction) << " dB, limiting " << num(r.limitingPercent)
    << "% of the time\n";
  for (const auto& n : r.notes) o << "  note: " << n << "\n";
  return o.str();
}

std::string analyzeTable(const std::vector<JobResult>& results) {
  std::ostringstream o;
  // Starts at the length of the heading "file" and grows to the longest input name, failed files
  // included, since their names are padded too.
  std::size_t w = 4;
  for (const auto& r : results) w = std::max(w, r.input.size());
  o << pad("file", w, false) << pad("LUFS", 9) << pad("LRA LU", 9) << pad("peak dBFS", 12) << pad("true peak dBTP", 17)
    << pad("channels", 10) << pad("rate", 8) << pad("seconds", 10) << "\n";
  for (const auto& r : results) {
    // A failed file has no figures to show, so its row is just the name and the error.
    if (!r.ok) {
      o << pad(r.input, w, false) << "  error: " << r.error << "\n";
      continue;
    }
    o << pad(r.input, w, false) << pad(num(r.before.lufs), 9) << pad(num(r.before.lra), 9)
      << pad(num(toDb(r.before.samplePeak), "%+.2f"), 12) << pad(num(toDb(r.before.truePeak), "%+.2f"), 17)
      << pad(channelsName(r.channels), 10) << pad(std::to_string(r.rate), 8)
      << pad(num(double(r.frames) / r.rate, "%.2f"), 10) << "\n";
    for (const auto& n : r.notes) o << "  note: " << n << "\n";
  }
  return o.str();
}

namespace {

struct Totals {
  double audio = 0;  // seconds
  std::int64_t samples = 0;
  std::size_t ok = 0;
  int passes = 0;
};

Totals totals(const std::vector<JobResult>& results) {
  Totals t;
  for (const auto& r : results) {
    // Skipped before any of its figures are read, so a failed file adds nothing to the sums.
    if (!r.ok) continue;
    ++t.ok;
    t.audio += double(r.frames) / r.rate;
    // Samples are counted over all channels: 10 seconds of stereo at 48000 Hz add 480000 * 2 =
    // 960000.
    t.samples += r.frames * r.channels;
    t.passes += r.passes;
  }
  return t;
}

}  // namespace

std::string throughputLine(const std::vector<JobResult>& results, double wall) {
  const Totals t = totals(results);
  std::ostringstream o;
  o << t.ok << " of " << results.size() << " files, " << num(t.audio, "%.1f") << " s of audio";
  // Passes are mentioned only when they exceed one per successful file, that is, when some file
  // took more than one.
  if (t.passes > int(t.ok)) o << " (" << t.passes << " limiter passes)";
  // A wall time of zero prints 0 for both rates instead of dividing by it. 600 seconds of audio in
  // 4 seconds prints 150x.
  o << " in " << num(wall, "%.2f") << " s: " << num(wall > 0 ? t.audio / wall : 0.0, "%.0f") << "x real time, "
    << num(wall > 0 ? t.samples / wall / 1e6 : 0.0, "%.1f") << " M samples/s\n";
  return o.str();
}

// One set of settings serves all tracks, so the settings and the pass count come from the summary.
// The mode only decides whether the loudness figures are labelled as the whole album's or the
// loudest track's.
std::string albumTable(const AlbumSummary& a, std::size_t tracks) {
  std::ostringstream o;
  const bool whole = a.mode == AlbumMode::whole;
  o << "album: " << tracks << " tracks, one set of plug-in settings: threshold "
    << num(-a.settings.thresholdCode / 10.0) << " dB, output " << num(-a.settings.ceilingCode / 10.0) << " dB (ceiling "
    << num(-a.requestedCeilingCode / 10.0) << " dB; " << a.passes << " passes over the album)\n";
  o << stageLines(a.settings, "  ");
  o << "  " << (whole ? "album as a whole" : "loudest track") << ": " << num(a.lufsBefore) << " LUFS before, "
    << num(a.lufsAfter) << " LUFS after; target " << num(a.targetLufs) << " LUFS "
    << (a.targetReached ? "reached" : "NOT reached") << " by the " << a.targetControl << "; ceiling "
    << (a.ceilingHeld ? "held" : "NOT held") << " on every track\n";
  // A preset counts as met only if the album succeeded, reached its loudness and held the ceiling.
  if (!a.preset.empty())
    o << "  preset " << a.preset << ": " << (a.ok && a.targetReached && a.ceilingHeld ? "met" : "NOT met") << "\n";
  for (const auto& n : a.notes) o << "  note: " << n << "\n";
  return o.str();
}

}  // namespace zq
