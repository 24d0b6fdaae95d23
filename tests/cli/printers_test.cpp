// The printers: JSON that parses whatever bytes the file names hold, and
// the tables made from made-up results.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "printers.h"
#include "report.h"

namespace {

TEST(Json, StringsEscapeAnyByteString) {
  struct Row {
    std::string in, want;
  };
  // A hex escape in a C++ literal swallows every hex digit after it, so the character following
  // one here must not be 0-9 or a-f. The NUL row passes its length, 3 + 1 + 4 = 8, because a plain
  // literal would end at the NUL.
  const Row rows[] = {
      {"plain.wav", "\"plain.wav\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r\x01\x7f", "\"tab\\tnl\\ncr\\u000d\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},  // valid UTF-8 kept
      {"latin1 \xe9t\xe9", "\"latin1 \\udce9t\\udce9\""},
      {"cut \xe2\x82", "\"cut \\udce2\\udc82\""},            // sequence cut short at the end
      {"overlong \xc0\xaf", "\"overlong \\udcc0\\udcaf\""},  // overlong '/'
      {"surrogate \xed\xa0\x80", "\"surrogate \\udced\\udca0\\udc80\""},
      {"past max \xf4\x90\x80\x80", "\"past max \\udcf4\\udc90\\udc80\\udc80\""},
      {"lone \x80 cont", "\"lone \\udc80 cont\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
  };
  for (const Row& r : rows) EXPECT_EQ(zq::jsonString(r.in), r.want) << r.in;
}

TEST(Json, NumbersAreRoundedToTheirPrecisionAndNullWhenNotFinite) {
  zq::JobResult r;
  r.input = "a.wav";
  r.ok = true;
  r.channels = 1;
  r.rate = 3;
  r.frames = 1;
  r.before.lufs = -14.0404;
  r.before.lra = NAN;
  r.before.samplePeak = 0;  // -inf dBFS
  r.before.truePeak = 1;
  const zq::Json j = zq::reportJson(r, false);
  // One frame at a rate of 3 lasts 1/3 s, kept to six decimals; loudness is kept to two, so
  // -14.0404 becomes -14.04.
  EXPECT_EQ(j["duration_s"], 0.333333);
  EXPECT_EQ(j["measurement"]["lufs"], -14.04);
  EXPECT_TRUE(j["measurement"]["lra"].is_null());
  EXPECT_TRUE(j["measurement"]["sample_peak_dbfs"].is_null());
  // A linear peak of 1 is 0 dB, a real value that must not turn into null as the zero sample peak
  // does.
  EXPECT_EQ(j["measurement"]["true_peak_dbtp"], 0.0);
  EXPECT_NE(zq::reportText(zq::reportJson({r}, false, 1.0)).find("\"lufs\": -14.04, \"lra\": null"), std::string::npos);
  // Unlike the JSON fields, num spells out an infinite value as text.
  EXPECT_EQ(zq::num(-HUGE_VAL), "-inf");
}

// A finished stereo job shared by the tests below, whose expected strings depend on these numbers.
// Codes are tenths of a dB downwards: threshold 63 reads as -6.3 dB, the control's 12 as -1.2 dB
// and the requested ceiling 10 as -1.0 dB. The 0xff in the input name forces an escape.
zq::JobResult processed() {
  zq::JobResult r;
  r.input = "in \xff.wav";
  r.output = "out.wav";
  r.ok = true;
  r.channels = 2;
  r.rate = 48000;
  r.frames = 96000;
  r.inputFormat = "WAV, PCM 16-bit";
  r.outputFormat = "WAV, PCM 16-bit, TPDF dither";
  r.settings.thresholdCode = 63;
  r.settings.ceilingCode = 12;
  r.requestedCeilingCode = 10;
  r.truePeakGuard = true;
  r.targetLufs = -14.0;
  r.targetControl = "threshold";
  r.nextLufs = -13.95;
  r.passes = 7;
  r.before.lufs = -20.0;
  r.after.lufs = -14.04;
  r.after.truePeak = 0.85;
  r.notes = {"a \"quoted\" note"};
  return r;
}

TEST(Json, DocumentCarriesTheControlsAndTheSummary) {
  zq::JobResult failed;
  failed.input = "bad.wav";
  failed.error = "cannot read as a sound file: x";
  // With true as the second argument the loudness appears under "before"; the earlier test passes
  // false and reads "measurement". The failed job counts as a file but adds no audio: 96000 frames
  // at 48000 Hz are 2.0 s, and over 2.0 s of wall time the factor is 1.0.
  const std::string doc = zq::reportText(zq::reportJson({processed(), failed}, true, 2.0));
  for (const char* part :
       {"\"input\": \"in \\udcff.wav\"", "\"threshold_db\": -6.3", "\"ceiling_db\": -1.0", "\"output_db\": -1.2",
        "\"label\": \"zntq_stereo\"", "\"target_lufs\": -14.0", "\"next_tenth_lufs\": -13.95", "\"passes\": 7",
        "\"before\": {\"lufs\": -20.0", "\"ok\": false, \"error\": \"cannot read as a sound file: x\"",
        "\"notes\": [\"a \\\"quoted\\\" note\"]",
        "\"summary\": {\"files\": 2, \"failed\": 1, \"audio_seconds\": 2.0, \"wall_seconds\": 2.0, "
        "\"realtime_factor\": 1.0}"})
    EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
}

// The text parses back into the report it was written from, with one line
// for each file's record.
TEST(Json, TextParsesBackIntoTheReport) {
  zq::JobResult utf8 = processed();
  // Replaces the name holding 0xff, which would be written as half a surrogate pair, something a
  // strict JSON parser can refuse. The \r and 0x7f still exercise escapes that parse back.
  utf8.input = "caf\xc3\xa9\r\x7f.wav";
  zq::AlbumSummary album;
  album.notes = {"n"};
  const zq::Json report = zq::reportJson({utf8, utf8}, true, 0.5, &album);
  const std::string text = zq::reportText(report);
  EXPECT_EQ(zq::Json::parse(text), report) << text;
  // Pins the layout: a record broken over several lines would raise the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8) << text;
  EXPECT_EQ(zq::Json::parse(zq::reportText(zq::reportJson({}, false, 0))), zq::reportJson({}, false, 0));
}

TEST(Tables, ProcessTableAndThroughputLine) {
  const std::string t = zq::processTable(processed());
  for (const char* part : {"-> out.wav", "stereo, 48000 Hz, 2.00 s", "threshold -6.3 dB, output -1.2 dB",
                           "target -14.0 LUFS: threshold -6.3 dB after 7 passes", "note: a \"quoted\" note"})
    EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;
  // 2.0 s of audio in 0.50 s is 4x. The sample rate counts both channels but not the passes: 96000
  // * 2 / 0.5 = 384000, shown as 0.4 M.
  EXPECT_EQ(zq::throughputLine({processed()}, 0.5),
            "1 of 1 files, 2.0 s of audio (7 limiter passes) in 0.50 s: 4x real time, 0.4 M samples/s\n");
}

}  // namespace
