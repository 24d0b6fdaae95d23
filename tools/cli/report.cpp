/*
 * Builds the JSON report from the results and turns it into text. reportJson makes an object for
 * each file and gathers them with the optional album and a summary; reportText then lays the
 * document out with one file per line, using oneLine for nested values and jsonString for every
 * string and key. Fields that do not apply are mostly left out, while a figure that has no finite
 * value is written as null. The text is produced here and not by the JSON library so that names
 * which are not valid UTF-8 can still be reported.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "printers.h"

namespace zq {
namespace {

// v rounded to that many decimals (the figure's precision), as a JSON
// number; null for the non-finite.
Json fixed(double v, int decimals) {
  // JSON has no infinity or NaN; the level of silence, for one, is minus infinity in decibels.
  if (!std::isfinite(v)) return nullptr;
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  // Reading the rounded text back gives the double nearest to that decimal, which the library then
  // prints briefly: -14.04963 at 3 decimals is written as -14.05.
  return std::strtod(b, nullptr);
}

// The integer is negated before the division, so code 0 gives 0.0 and not a negative zero. Code 60
// gives -6.0.
Json db(int code) { return fixed(-code / 10.0, 1); }

Json notesJson(const std::vector<std::string>& notes) {
  Json a = Json::array();
  for (const std::string& n : notes) a.push_back(n);
  return a;
}

Json measurementJson(const Measurement& m) {
  return {{"lufs", fixed(m.lufs, 3)},
          {"lra", fixed(m.lra, 3)},
          {"sample_peak_dbfs", fixed(toDb(m.samplePeak), 3)},
          {"true_peak_dbtp", fixed(toDb(m.truePeak), 3)}};
}

// Every instance's controls, in the order they run.
Json stagesJson(const Settings& s) {
  Json a = Json::array();
  // The switch is written as 1 or 0 here and in pluginJson, as a control value; the file's own
  // "isp" field is a boolean.
  for (const StageSettings& k : stageSettings(s))
    a.push_back({{"threshold_db", db(k.thresholdCode)},
                 {"output_db", db(k.outputCode)},
                 {"inter_sample_peaks", k.isp ? 1 : 0}});
  return a;
}

// The control values the plug-in ran with, as another host would set them
// to give the same output.
Json pluginJson(const JobResult& r) {
  // Any count other than 1 or 2 gets the 5.1 label.
  Json o = {{"label", r.channels == 1   ? "zntq_mono"
                      : r.channels == 2 ? "zntq_stereo"
                                        : "zntq_5dot1"},
            {"threshold_db", db(r.settings.thresholdCode)},
            {"output_db", db(r.settings.ceilingCode)},
            {"inter_sample_peaks", r.settings.isp ? 1 : 0}};
  // The link mode is the control's number here, while addProcessed writes its name.
  if (r.channels == 6) o["link_mode"] = r.settings.link;
  o["stages"] = stagesJson(r.settings);
  o["delay_frames"] = latencyFrames(r.rate, r.settings);
  o["preroll_silence_frames"] = prerollFrames(r.rate);
  return o;
}

// The fields of a processed file that was written (or would have been).
void addProcessed(const JobResult& r, Json& o) {
  o["dry_run"] = r.dryRun;
  o["output_format"] = r.outputFormat;
  o["threshold_db"] = db(r.settings.thresholdCode);
  o["ceiling_db"] = db(r.requestedCeilingCode);
  o["isp"] = r.settings.isp;
  if (r.channels == 6) o["link"] = linkName(r.settings.link);
  o["true_peak_guard"] = r.truePeakGuard;
  // Null means that the guard was off and the ceiling was not judged, which a reader must be able
  // to tell from false.
  o["ceiling_held"] = r.truePeakGuard ? Json(r.ceilingHeld) : Json(nullptr);
  o["plugin"] = pluginJson(r);
  if (r.targetLufs) {
    o["target_lufs"] = fixed(*r.targetLufs, 2);
    o["target_control"] = r.targetControl;
    o["target_reached"] = r.targetReached;
    // The key is present whenever there is a target, with null if the neighbouring setting has no
    // measured loudness.
    o["next_tenth_lufs"] = r.nextLufs ? fixed(*r.nextLufs, 3) : Json(nullptr);
    if (r.deepestThresholdCode) o["deepest_threshold_db"] = db(*r.deepestThresholdCode);
    if (!r.preset.empty()) {
      o["preset"] = r.preset;
      o["meets_preset"] = r.meetsPreset();
    }
  }
  o["passes"] = r.passes;
  o["before"] = measurementJson(r.before);
  o["after"] = measurementJson(r.after);
  // Tells where the "after" figures come from. Decoding takes precedence over the dry-run flag,
  // and only then is the peak before encoding added for comparison.
  o["after_measured"] = r.afterDecoded ? "decoded" : r.dryRun ? "predicted (dry run)" : "as written";
  if (r.afterDecoded) o["pre_encode_true_peak_dbtp"] = fixed(toDb(r.preEncodeTruePeak), 3);
  o["max_gain_reduction_db"] = fixed(r.maxGainReduction, 3);
  o["limiting_percent"] = fixed(r.limitingPercent, 2);
  o["clamped_samples"] = r.clamped;
}

Json albumJson(const AlbumSummary& a) {
  Json o = {{"mode", a.mode == AlbumMode::whole ? "album" : "loudest"}, {"ok", a.ok}};
  // The error is added for a failed album, but the remaining fields are written either way, so a
  // reader must look at "ok" first.
  if (!a.ok) o["error"] = a.error;
  o["lufs_before"] = fixed(a.lufsBefore, 3);
  o["lufs_after"] = fixed(a.lufsAfter, 3);
  o["threshold_db"] = db(a.settings.thresholdCode);
  o["output_db"] = db(a.settings.ceilingCode);
  o["stages"] = stagesJson(a.settings);
  o["ceiling_db"] = db(a.requestedCeilingCode);
  o["target_lufs"] = fixed(a.targetLufs, 2);
  o["target_control"] = a.targetControl;
  o["target_reached"] = a.targetReached;
  o["ceiling_held"] = a.ceilingHeld;
  o["passes"] = a.passes;
  if (!a.preset.empty()) {
    o["preset"] = a.preset;
    o["meets_preset"] = a.ok && a.targetReached && a.ceilingHeld;
  }
  o["notes"] = notesJson(a.notes);
  return o;
}

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 if the bytes
// there are not one: overlong forms, surrogates and values past U+10FFFF
// count as invalid, as RFC 3629 says.
std::size_t utf8Length(const std::string& s, std::size_t i) {
  // Reading past the end gives 0, which is not a continuation byte, so a sequence cut short by the
  // end of the string is found invalid without separate length checks.
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c = byte(i);
  // Continuation bytes have the top bits 10, that is, 0x80 to 0xBF.
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only spell ASCII in two bytes, so the range starts at 0xC2;
  // they and stray continuation bytes fall through to the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned c1 = byte(i + 1);
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    // E0 80 80 would be an overlong U+0000, and ED A0 80 would be the surrogate U+D800.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned c1 = byte(i + 1);
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 80 80 80 is overlong as well, and F4 90 80 80 would be U+110000, one past the last code
    // point.
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// A value on one line: ", " between items and ": " after keys, as the
// tool has always written them. nlohmann's own dump would throw on the
// strings that are not UTF-8, and escapes control characters otherwise.
std::string oneLine(const Json& v) {
  std::string o;
  if (v.is_object()) {
    o = "{";
    for (auto it = v.begin(); it != v.end(); ++it)
      o += (it == v.begin() ? "" : ", ") + jsonString(it.key()) + ": " + oneLine(it.value());
    return o + "}";
  }
  if (v.is_array()) {
    o = "[";
    for (std::size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + oneLine(v[i]);
    return o + "]";
  }
  if (v.is_string()) return jsonString(v.get_ref<const std::string&>());
  // Only numbers, booleans and null get this far, and the library's dump cannot meet a bad string
  // in those.
  return v.dump();
}

}  // namespace

Json reportJson(const JobResult& r, bool processed) {
  Json o = {{"input", r.input}};
  if (processed) o["output"] = r.output;
  o["ok"] = r.ok;
  if (!r.ok) o["error"] = r.error;
  // A channel count of zero leaves the format fields out. They do not depend on success, so a file
  // that failed after its format was known still reports them.
  if (r.channels) {
    o["channels"] = r.channels;
    o["rate"] = r.rate;
    o["frames"] = r.frames;
    o["duration_s"] = fixed(r.rate ? double(r.frames) / r.rate : 0.0, 6);
    o["input_format"] = r.inputFormat;
  }
  if (r.ok) {
    // A processed file gets its settings with figures before and after; an analysed one only its
    // single measurement.
    if (processed)
      addProcessed(r, o);
    else
      o["measurement"] = measurementJson(r.before);
    o["notes"] = notesJson(r.notes);
  }
  return o;
}

Json reportJson(const std::vector<JobResult>& results, bool processed, double wall, const AlbumSummary* album) {
  Json files = Json::array();
  double audio = 0;
  std::size_t ok = 0;
  for (const JobResult& r : results) {
    files.push_back(reportJson(r, processed));
    // Failed files stay in the list with their error but add no audio time. Three files with one
    // failure give "files" 3 and "failed" 1.
    if (!r.ok) continue;
    ++ok;
    audio += double(r.frames) / r.rate;
  }
  Json doc = {{"files", std::move(files)}};
  if (album) doc["album"] = albumJson(*album);
  doc["summary"] = {{"files", results.size()},
                    {"failed", results.size() - ok},
                    {"audio_seconds", fixed(audio, 3)},
                    {"wall_seconds", fixed(wall, 3)},
                    {"realtime_factor", fixed(wall > 0 ? audio / wall : 0.0, 1)}};
  return doc;
}

std::string reportText(const Json& report) {
  std::string o = "{\n";
  for (auto it = report.begin(); it != report.end(); ++it) {
    o += (it == report.begin() ? "  " : ",\n  ") + jsonString(it.key()) + ": ";
    const Json& v = it.value();
    if (it.key() == "files") {
      // The first item also opens the bracket, so an empty list, for which the loop does not run,
      // needs its own "[]" below.
      for (std::size_t i = 0; i < v.size(); ++i) o += (i ? ",\n    " : "[\n    ") + oneLine(v[i]);
      o += v.empty() ? "[]" : "\n  ]";
    } else {
      o += oneLine(v);
    }
  }
  return o + "\n}\n";
}

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  char b[8];
  // There is no step in the loop header: each branch moves i by the bytes it has consumed.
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
      // Valid multi-byte characters are copied as they are, so accented names stay readable in the
      // report.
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

}  // namespace zq
