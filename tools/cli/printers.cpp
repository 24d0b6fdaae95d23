#include "printers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace zq {

std::string num(double v, const char* f) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string pad(const std::string& s, std::size_t w, bool right) {
  if (s.size() >= w) return s;
  return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

std::string jsonNumber(double v, const char* f) { return std::isfinite(v) ? num(v, f) : "null"; }

const char* linkName(int link) {
  switch (link) {
    case 0:
      return "all";
    case 1:
      return "quad-center";
    case 2:
      return "center-to-quad";
    case 3:
      return "none";
  }
  return "?";
}

std::string channelsName(int ch) {
  return ch == 1 ? "mono" : ch == 2 ? "stereo" : ch == 6 ? "5.1" : std::to_string(ch) + " ch";
}

namespace {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 if the bytes
// there are not one: overlong forms, surrogates and values past U+10FFFF
// count as invalid, as RFC 3629 says.
std::size_t utf8Length(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = byte(i);
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned c1 = byte(i + 1);
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned c1 = byte(i + 1);
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

std::string measurementJson(const Measurement& m) {
  std::ostringstream o;
  o << "{\"lufs\": " << jsonNumber(m.lufs) << ", \"lra\": " << jsonNumber(m.lra)
    << ", \"sample_peak_dbfs\": " << jsonNumber(toDb(m.samplePeak))
    << ", \"true_peak_dbtp\": " << jsonNumber(toDb(m.truePeak)) << "}";
  return o.str();
}

// Every instance's controls, in the order they run.
std::string stagesJson(const Settings& s) {
  std::ostringstream o;
  o << "[";
  const std::vector<StageSettings> stages = stageSettings(s);
  for (std::size_t k = 0; k < stages.size(); ++k)
    o << (k ? ", " : "") << "{\"threshold_db\": " << num(-stages[k].thresholdCode / 10.0)
      << ", \"output_db\": " << num(-stages[k].outputCode / 10.0) << "}";
  o << "]";
  return o.str();
}

// A line per instance for a chain of more than one, nothing for one.
std::string stageLines(const Settings& s, const std::string& indent) {
  const std::vector<StageSettings> stages = stageSettings(s);
  if (stages.size() < 2) return {};
  std::ostringstream o;
  o << indent << stages.size() << " instances in series:\n";
  for (std::size_t k = 0; k < stages.size(); ++k)
    o << indent << "stage " << k + 1 << ": threshold " << num(-stages[k].thresholdCode / 10.0) << " dB, output "
      << num(-stages[k].outputCode / 10.0) << " dB\n";
  return o.str();
}

// The control values the plug-in ran with, as another host would set them
// to give the same output.
std::string pluginJson(const JobResult& r) {
  std::ostringstream o;
  o << "{\"label\": "
    << jsonString(r.channels == 1   ? "zntq_mono"
                  : r.channels == 2 ? "zntq_stereo"
                                    : "zntq_5dot1")
    << ", \"threshold_db\": " << num(-r.settings.thresholdCode / 10.0)
    << ", \"output_db\": " << num(-r.settings.ceilingCode / 10.0)
    << ", \"inter_sample_peaks\": " << (r.settings.isp ? 1 : 0);
  if (r.channels == 6) o << ", \"link_mode\": " << r.settings.link;
  o << ", \"stages\": " << stagesJson(r.settings) << ", \"delay_frames\": " << latencyFrames(r.rate, r.settings)
    << ", \"preroll_silence_frames\": " << prerollFrames(r.rate) << "}";
  return o.str();
}

std::string resultJson(const JobResult& r, bool processed) {
  std::ostringstream o;
  o << "    {\"input\": " << jsonString(r.input);
  if (processed) o << ", \"output\": " << jsonString(r.output);
  o << ", \"ok\": " << (r.ok ? "true" : "false");
  if (!r.ok) o << ", \"error\": " << jsonString(r.error);
  if (r.channels) {
    o << ", \"channels\": " << r.channels << ", \"rate\": " << r.rate << ", \"frames\": " << r.frames
      << ", \"duration_s\": " << jsonNumber(r.rate ? double(r.frames) / r.rate : 0.0, "%.6f")
      << ", \"input_format\": " << jsonString(r.inputFormat);
  }
  if (r.ok) {
    if (processed) {
      o << ", \"dry_run\": " << (r.dryRun ? "true" : "false") << ", \"output_format\": " << jsonString(r.outputFormat)
        << ", \"threshold_db\": " << num(-r.settings.thresholdCode / 10.0)
        << ", \"ceiling_db\": " << num(-r.requestedCeilingCode / 10.0)
        << ", \"isp\": " << (r.settings.isp ? "true" : "false");
      if (r.channels == 6) o << ", \"link\": " << jsonString(linkName(r.settings.link));
      o << ", \"true_peak_guard\": " << (r.truePeakGuard ? "true" : "false")
        << ", \"ceiling_held\": " << (r.truePeakGuard ? (r.ceilingHeld ? "true" : "false") : "null");
      o << ",\n     \"plugin\": " << pluginJson(r);
      if (r.targetLufs) {
        o << ", \"target_lufs\": " << num(*r.targetLufs, "%.2f")
          << ", \"target_control\": " << jsonString(r.targetControl)
          << ", \"target_reached\": " << (r.targetReached ? "true" : "false");
        o << ", \"next_tenth_lufs\": " << (r.nextLufs ? jsonNumber(*r.nextLufs) : "null");
        if (r.deepestThresholdCode) o << ", \"deepest_threshold_db\": " << num(-*r.deepestThresholdCode / 10.0);
        if (!r.preset.empty())
          o << ", \"preset\": " << jsonString(r.preset)
            << ", \"meets_preset\": " << (r.meetsPreset() ? "true" : "false");
      }
      o << ", \"passes\": " << r.passes;
      o << ",\n     \"before\": " << measurementJson(r.before);
      o << ",\n     \"after\": " << measurementJson(r.after) << ", \"after_measured\": "
        << (r.afterDecoded ? "\"decoded\""
            : r.dryRun     ? "\"predicted (dry run)\""
                           : "\"as written\"");
      if (r.afterDecoded) o << ", \"pre_encode_true_peak_dbtp\": " << jsonNumber(toDb(r.preEncodeTruePeak));
      o << ",\n     \"max_gain_reduction_db\": " << jsonNumber(r.maxGainReduction)
        << ", \"limiting_percent\": " << jsonNumber(r.limitingPercent, "%.2f")
        << ", \"clamped_samples\": " << r.clamped;
    } else {
      o << ",\n     \"measurement\": " << measurementJson(r.before);
    }
    o << ", \"notes\": [";
    for (std::size_t i = 0; i < r.notes.size(); ++i) o << (i ? ", " : "") << jsonString(r.notes[i]);
    o << "]";
  }
  o << "}";
  return o.str();
}

std::string measurementRow(const std::string& label, const Measurement& m) {
  return "  " + pad(label, 8, false) + pad(num(m.lufs), 9) + pad(num(m.lra), 9) +
         pad(num(toDb(m.samplePeak), "%+.2f"), 12) + pad(num(toDb(m.truePeak), "%+.2f"), 17) + "\n";
}

}  // namespace

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  char b[8];
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8Length(s, i);
    if (n == 0) {
      std::snprintf(b, sizeof b, "\\udc%02x", c);
      o += b;
      ++i;
      continue;
    }
    if (n > 1) {
      o.append(s, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
    ++i;
  }
  return o + "\"";
}

std::string processTable(const JobResult& r) {
  std::ostringstream o;
  o << r.input << " -> " << r.output << (r.dryRun ? " (dry run: not written)" : "") << "\n";
  o << "  " << channelsName(r.channels) << ", " << r.rate << " Hz, " << num(double(r.frames) / r.rate, "%.2f") << " s; "
    << r.outputFormat << "\n";
  o << "  ceiling " << num(-r.requestedCeilingCode / 10.0);
  if (r.truePeakGuard)
    o << (r.ceilingHeld ? " dBTP: held (true-peak guard)" : " dBTP: not held (true-peak guard at its limit)");
  else
    o << (r.settings.isp ? " dB: plug-in output (true-peak guard off)" : " dB: sample peak");
  o << "\n  plug-in settings: threshold " << num(-r.settings.thresholdCode / 10.0) << " dB, output "
    << num(-r.settings.ceilingCode / 10.0) << " dB, inter-sample peaks " << (r.settings.isp ? "on" : "off");
  if (r.channels == 6) o << ", link " << linkName(r.settings.link);
  const std::string stages = stageLines(r.settings, "    ");
  o << (stages.empty() ? ",\n" : ";\n" + stages) << "    after " << kPrerollSeconds << " s (" << prerollFrames(r.rate)
    << " frames) of silence from activation, " << (stages.empty() ? "its" : "their") << " output dropped with the "
    << latencyFrames(r.rate, r.settings) << "-frame delay\n";
  if (r.targetLufs) {
    const bool output = r.targetControl == "output";
    const int code = output ? r.settings.ceilingCode : r.settings.thresholdCode;
    o << "  target " << num(*r.targetLufs) << " LUFS: ";
    if (output)
      o << "output control lowered to " << num(-code / 10.0) << " dB (louder than the target at threshold 0 dB)";
    else
      o << "threshold " << num(-code / 10.0) << " dB";
    o << " after " << r.passes << " passes";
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
  std::size_t w = 4;
  for (const auto& r : results) w = std::max(w, r.input.size());
  o << pad("file", w, false) << pad("LUFS", 9) << pad("LRA LU", 9) << pad("peak dBFS", 12) << pad("true peak dBTP", 17)
    << pad("channels", 10) << pad("rate", 8) << pad("seconds", 10) << "\n";
  for (const auto& r : results) {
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
    if (!r.ok) continue;
    ++t.ok;
    t.audio += double(r.frames) / r.rate;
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
  if (t.passes > int(t.ok)) o << " (" << t.passes << " limiter passes)";
  o << " in " << num(wall, "%.2f") << " s: " << num(wall > 0 ? t.audio / wall : 0.0, "%.0f") << "x real time, "
    << num(wall > 0 ? t.samples / wall / 1e6 : 0.0, "%.1f") << " M samples/s\n";
  return o.str();
}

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
  if (!a.preset.empty())
    o << "  preset " << a.preset << ": " << (a.ok && a.targetReached && a.ceilingHeld ? "met" : "NOT met") << "\n";
  for (const auto& n : a.notes) o << "  note: " << n << "\n";
  return o.str();
}

namespace {

std::string albumJson(const AlbumSummary& a) {
  std::ostringstream o;
  o << "  \"album\": {\"mode\": " << jsonString(a.mode == AlbumMode::whole ? "album" : "loudest")
    << ", \"ok\": " << (a.ok ? "true" : "false");
  if (!a.ok) o << ", \"error\": " << jsonString(a.error);
  o << ", \"lufs_before\": " << jsonNumber(a.lufsBefore) << ", \"lufs_after\": " << jsonNumber(a.lufsAfter)
    << ", \"threshold_db\": " << num(-a.settings.thresholdCode / 10.0)
    << ", \"output_db\": " << num(-a.settings.ceilingCode / 10.0) << ", \"stages\": " << stagesJson(a.settings)
    << ", \"ceiling_db\": " << num(-a.requestedCeilingCode / 10.0) << ", \"target_lufs\": " << num(a.targetLufs, "%.2f")
    << ", \"target_control\": " << jsonString(a.targetControl)
    << ", \"target_reached\": " << (a.targetReached ? "true" : "false")
    << ", \"ceiling_held\": " << (a.ceilingHeld ? "true" : "false") << ", \"passes\": " << a.passes;
  if (!a.preset.empty())
    o << ", \"preset\": " << jsonString(a.preset)
      << ", \"meets_preset\": " << (a.ok && a.targetReached && a.ceilingHeld ? "true" : "false");
  o << ", \"notes\": [";
  for (std::size_t i = 0; i < a.notes.size(); ++i) o << (i ? ", " : "") << jsonString(a.notes[i]);
  o << "]},\n";
  return o.str();
}

}  // namespace

std::string jsonDocument(const std::vector<JobResult>& results, bool processed, double wall,
                         const AlbumSummary* album) {
  const Totals t = totals(results);
  std::ostringstream o;
  o << "{\n  \"files\": [\n";
  for (std::size_t i = 0; i < results.size(); ++i)
    o << resultJson(results[i], processed) << (i + 1 < results.size() ? ",\n" : "\n");
  o << "  ],\n";
  if (album) o << albumJson(*album);
  o << "  \"summary\": {\"files\": " << results.size() << ", \"failed\": " << (results.size() - t.ok)
    << ", \"audio_seconds\": " << jsonNumber(t.audio) << ", \"wall_seconds\": " << jsonNumber(wall)
    << ", \"realtime_factor\": " << jsonNumber(wall > 0 ? t.audio / wall : 0.0, "%.1f") << "}\n";
  o << "}\n";
  return o.str();
}

}  // namespace zq
