// One file through the limiter: the passes over the input, the loudness
// search, the statistics of what the limiter did, and the result record that
// the tables, the JSON and the plot are made from.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio.h"
#include "host.h"
#include "measure.h"

namespace zq {

constexpr double kDefaultMaxLimitingDb = 12.0;
// With --stages auto, the drive (threshold below the ceiling, codes) up to
// which one stage runs.
constexpr int kAutoStagesDriveCodes = 60;

struct JobOptions {
  // settings.stages instances in series; with autoStages that many only
  // where one stage would need more than kAutoStagesDriveCodes of drive
  // (with a target: where the target needs it), else one.
  Settings settings;
  bool autoStages = false;
  std::optional<double> targetLufs;
  std::string preset;  // the --preset that set the target and ceiling, if any
  FormatRequest format;
  bool force = false;
  // With inter-sample detection on, hold settings.ceilingCode as a true-peak
  // ceiling by lowering the plug-in's output control when the measured true
  // peak of the output passes it.
  bool truePeakGuard = true;
  // The most gain reduction a --target-lufs search may apply to the input's
  // loudest sample peak, in dB: its deepest threshold lies that far below
  // the peak. A target out of reach within it fails the file, unless
  // bestEffort asks for the closest output instead.
  double maxLimitingDb = kDefaultMaxLimitingDb;
  bool bestEffort = false;
  // Mono measured as dual mono (see loudnessRoles): targets and reports.
  bool dualMono = false;
  // Runs the passes and reports the settings and figures, writing nothing.
  bool dryRun = false;
  // The output's sample rate (0: the input's); see InputFile::resampleTo.
  int rate = 0;
  // The meters fed on a thread of their own (see meterThreadFor); the
  // figures and the files are the same either way. An album's tracks must
  // then run one at a time.
  bool meterThread = false;
};

// How far the true-peak guard may lower the plug-in's output control below
// the requested ceiling, in tenths of a dB.
constexpr int kGuardRangeCodes = 20;

// Peak envelopes for the plot: per bin of frames, the smallest and largest
// sample over all channels before and after, and the largest gain reduction.
struct Envelope {
  std::int64_t binFrames = 1;
  std::vector<float> inMin, inMax, outMin, outMax, gr;
};

struct JobResult {
  std::string input, output;
  bool ok = false;
  std::string error;
  std::vector<std::string> notes;
  int channels = 0, rate = 0;
  std::int64_t frames = 0;
  std::string inputFormat, outputFormat;
  Settings settings;             // as the plug-in ran for the file written
  int requestedCeilingCode = 0;  // the ceiling asked for
  bool truePeakGuard = false;    // the guard was on (it needs inter-sample detection)
  bool ceilingHeld = true;       // the output's true peak is at or below the requested ceiling
  Measurement before, after;
  // after is measured on the file as decoded (encoded formats), else on the
  // samples as written; preEncodeTruePeak: the true peak handed to the encoder.
  bool afterDecoded = false;
  bool dryRun = false;  // nothing was written: the figures are predictions
  double preEncodeTruePeak = 0;
  double maxGainReduction = 0;  // dB
  double limitingPercent = 0;   // share of the time with more than 0.1 dB of reduction
  std::int64_t clamped = 0;
  int passes = 0;
  std::optional<double> targetLufs;
  // With a target: the control that moved to reach it ("threshold" or
  // "output") and the loudness of that control's next louder tenth of a dB.
  std::string targetControl;
  std::optional<double> nextLufs;
  bool targetReached = true;
  std::optional<int> deepestThresholdCode;  // the bound the search worked within
  std::string preset;                       // with --preset: its name
  Envelope envelope;
  double seconds = 0;  // wall time

  // With a preset: the output meets both of its numbers (loudness at the
  // target, true peak at or below the ceiling).
  bool meetsPreset() const;
};

// Counts frames run through the limiter (or read, for analyze) and the
// limiter passes, for the progress bar.
struct Progress {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> total{0};
  std::atomic<int> passes{0};
};

// Processes input into output (which the caller has checked against the
// inputs and other outputs). Never throws; failures land in the result.
JobResult processFile(const Library& library, const std::string& input, const std::string& output,
                      const JobOptions& options, Progress* progress);

// Album mode: which loudness the target is for.
enum class AlbumMode {
  whole,    // the album as a whole (all tracks measured as one programme)
  loudest,  // the loudest track
};

struct AlbumSummary {
  AlbumMode mode = AlbumMode::whole;
  bool ok = false;
  std::string error;
  double lufsBefore = -HUGE_VAL, lufsAfter = -HUGE_VAL;  // as the mode measures it
  Settings settings;                                     // the one set the plug-in ran with for every track
  int requestedCeilingCode = 0;
  double targetLufs = 0;
  std::string targetControl;  // "threshold" or "output"
  bool targetReached = false;
  bool ceilingHeld = true;  // every track's true peak at or below the ceiling
  int passes = 0;           // passes over the whole album
  std::string preset;       // with --preset: its name
  std::vector<std::string> notes;
};

// Processes the tracks of an album (or a season) with one set of plug-in
// settings for all, chosen by the threshold search over the album's
// loudness (as `mode` says) and, with the guard, the largest true peak of
// any track, so that the tracks keep their relative loudness. Either every
// track is written or none. tracks: (input, output) pairs the caller has
// checked against each other.
std::vector<JobResult> processAlbum(const Library& library,
                                    const std::vector<std::pair<std::string, std::string>>& tracks,
                                    const JobOptions& options, AlbumMode mode, int jobs, Progress* progress,
                                    AlbumSummary& album);

// Measures a file without processing it; dualMono: see loudnessRoles;
// meterThread: see JobOptions.
JobResult analyzeFile(const std::string& input, Progress* progress, bool dualMono = false, bool meterThread = false);

}  // namespace zq
