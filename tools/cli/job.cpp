#include "job.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "batch.h"
#include "host/reduction.h"
#include "search.h"

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kStreamRefusal =
    "is a pipe or stream; process reads its input more than once, so save it to a file first";

// More reduction than this counts as limiting.
constexpr double kLimitingDb = 0.1;

// What the limiter did, from the gain |out| / |in| of aligned frames against
// the rest gain (the gain reduction of host/reduction.h, which the LV2
// plug-ins report too). A frame whose inputs are all below the measuring
// floor keeps the gain of the last measured frame.
class Stats {
 public:
  Stats(const Settings& s, int channels, std::int64_t frames, Envelope& env) : channels_(channels), env_(env) {
    rest_ = zentiq::restGain(unsigned(s.thresholdCode), unsigned(s.ceilingCode));
    limitRatio_ = rest_ * std::pow(10.0, -kLimitingDb / 20.0);
    env_.binFrames = std::max<std::int64_t>(1, (frames + 1599) / 1600);
  }

  void add(const float* in, const float* out, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      const float* x = in + i * channels_;
      const float* y = out + i * channels_;
      double ratio = HUGE_VAL;
      for (int c = 0; c < channels_; ++c) {
        zentiq::takeGain(x[c], y[c], ratio);
        binInMin_ = std::min(binInMin_, x[c]);
        binInMax_ = std::max(binInMax_, x[c]);
        binOutMin_ = std::min(binOutMin_, y[c]);
        binOutMax_ = std::max(binOutMax_, y[c]);
      }
      if (ratio != HUGE_VAL) held_ = ratio;
      if (held_ < limitRatio_) ++limitingFrames_;
      minRatio_ = std::min(minRatio_, held_);
      binMinRatio_ = std::min(binMinRatio_, held_);
      ++frames_;
      if (++binCount_ == env_.binFrames) flushBin();
    }
  }

  void finish(JobResult& r) {
    if (binCount_) flushBin();
    r.maxGainReduction = zentiq::reductionDb(minRatio_, rest_);
    r.limitingPercent = frames_ ? 100.0 * double(limitingFrames_) / double(frames_) : 0.0;
  }

 private:
  void flushBin() {
    env_.inMin.push_back(binInMin_);
    env_.inMax.push_back(binInMax_);
    env_.outMin.push_back(binOutMin_);
    env_.outMax.push_back(binOutMax_);
    env_.gr.push_back(static_cast<float>(zentiq::reductionDb(binMinRatio_, rest_)));
    binCount_ = 0;
    binInMin_ = binOutMin_ = 0;
    binInMax_ = binOutMax_ = 0;
    binMinRatio_ = HUGE_VAL;
  }

  int channels_;
  Envelope& env_;
  double rest_, limitRatio_;
  double held_ = HUGE_VAL, minRatio_ = HUGE_VAL, binMinRatio_ = HUGE_VAL;
  std::int64_t frames_ = 0, limitingFrames_ = 0, binCount_ = 0;
  float binInMin_ = 0, binInMax_ = 0, binOutMin_ = 0, binOutMax_ = 0;
};

struct PassSink {
  Meter* inMeter = nullptr;
  Meter* outMeter = nullptr;
  Quantizer* quant = nullptr;
  OutputFile* file = nullptr;
  Stats* stats = nullptr;
};

// One run of the limiter over the whole input. The first D output frames
// (the limiter's delay) are dropped and D frames of silence are fed after
// the input to flush its tail, so the output has the input's length and is
// aligned with it sample for sample.
void runPass(InputFile& in, Limiter& lim, const Settings& s, PassSink& sink, Progress* progress) {
  constexpr std::size_t B = Limiter::kBlock;
  const int ch = in.channels();
  const std::vector<int>& slots = in.slots();
  const std::int64_t delay = latencyFrames(in.rate(), s.isp);
  in.rewind();
  if (progress) ++progress->passes;
  lim.start(s);
  sink.quant->reset();
  std::vector<float> ibuf(B * ch), obuf(B * ch), values(B * ch);
  std::vector<std::int32_t> ints(B * ch);
  std::vector<float> pending;  // input frames whose output has not come out yet
  std::int64_t read = 0, emitted = 0, toDrop = delay, flushLeft = delay;
  bool eof = false;
  for (;;) {
    std::size_t n = 0;
    if (!eof) {
      n = in.read(ibuf.data(), B);
      if (n == 0) {
        eof = true;
        in.checkComplete(read);
      } else {
        read += static_cast<std::int64_t>(n);
        if (sink.inMeter) sink.inMeter->add(ibuf.data(), n);
        if (sink.stats) pending.insert(pending.end(), ibuf.begin(), ibuf.begin() + n * ch);
      }
    }
    if (eof) {
      n = static_cast<std::size_t>(std::min<std::int64_t>(B, flushLeft));
      if (n == 0) break;
      flushLeft -= static_cast<std::int64_t>(n);
      std::fill(ibuf.begin(), ibuf.begin() + n * ch, 0.0f);
    }
    for (int c = 0; c < ch; ++c) {
      float* dst = lim.in(slots[c]);
      for (std::size_t i = 0; i < n; ++i) dst[i] = ibuf[i * ch + c];
    }
    lim.run(n);
    for (int c = 0; c < ch; ++c) {
      const float* src = lim.out(slots[c]);
      for (std::size_t i = 0; i < n; ++i) obuf[i * ch + c] = src[i];
    }
    if (progress) progress->done += static_cast<std::int64_t>(n);
    std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(toDrop, n));
    toDrop -= static_cast<std::int64_t>(skip);
    std::size_t m = n - skip;
    if (eof) m = static_cast<std::size_t>(std::min<std::int64_t>(m, read - emitted));
    if (m == 0) continue;
    const float* out = obuf.data() + skip * ch;
    sink.quant->apply(out, m, ints.data(), values.data());
    if (sink.outMeter) sink.outMeter->add(values.data(), m);
    if (sink.stats) {
      sink.stats->add(pending.data(), out, m);
      pending.erase(pending.begin(), pending.begin() + m * ch);
    }
    if (sink.file) {
      if (sink.quant->integer())
        sink.file->writeInts(ints.data(), m);
      else
        sink.file->writeFloats(values.data(), m);
    }
    emitted += static_cast<std::int64_t>(m);
  }
}

std::string fmtDb(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

std::string fmtTp(double linear) {
  char b[32];
  std::snprintf(b, sizeof b, "%+.2f", toDb(linear));
  return b;
}

// Encodings after the first that may be tried to bring the decoded true
// peak of an encoded output under the ceiling.
constexpr int kEncodeRetries = 3;

// The failure of an encoded output that its decoder does not read whole.
std::string undecodable(const std::string& output, const std::string& cause) {
  return "output " + output + ": the file written does not decode whole (" + cause + "); nothing was put in place";
}

// The largest sample magnitude of the input, read once from the start.
double samplePeak(InputFile& in) {
  in.rewind();
  std::vector<float> buf(Limiter::kBlock * in.channels());
  float peak = 0;
  while (std::size_t n = in.read(buf.data(), Limiter::kBlock))
    for (std::size_t i = 0; i < n * in.channels(); ++i) peak = std::max(peak, std::fabs(buf[i]));
  return peak;
}

// The bound on limiting: no threshold deeper than maxLimitingDb below the
// loudest sample peak (codes count tenths of a dB down from full scale).
int deepestThreshold(double peak, double maxLimitingDb) {
  const double peakDb = toDb(peak);
  return std::isfinite(peakDb) ? std::clamp(static_cast<int>(std::lround((maxLimitingDb - peakDb) * 10.0)), 0, 300)
                               : 300;
}

// Throws for a target that the threshold could not reach within the bound,
// unless the options take the closest output.
void checkReachable(const SearchChoice& choice, const JobOptions& opt) {
  if (choice.reached || choice.control != TargetControl::threshold || opt.bestEffort) return;
  throw std::runtime_error(choice.note + "; the target " + fmtDb(*opt.targetLufs) + " LUFS is out of reach within " +
                           fmtDb(opt.maxLimitingDb) +
                           " dB of limiting (allow more with --max-limiting, or take the closest with --best-effort)");
}

// What the result reports of the input file itself.
void describeInput(const InputFile& in, JobResult& r) {
  r.channels = in.channels();
  r.rate = in.rate();
  r.frames = in.frames();
  r.inputFormat = describeFormat(in.info().format);
  if (!in.mapNote().empty()) r.notes.push_back(in.mapNote());
}

// Opens an input for processing and records its facts in r: a stream is
// refused (a pipe would block the open until a writer comes, and process
// reads its input more than once); a missing length is counted.
std::unique_ptr<InputFile> openInput(const std::string& input, JobResult& r) {
  struct stat st;
  if (stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode))
    throw std::runtime_error(kStreamRefusal);
  auto in = std::make_unique<InputFile>(input);
  if (!in->seekable()) throw std::runtime_error(kStreamRefusal);
  if (!in->lengthKnown()) {
    in->countFrames();
    r.notes.push_back("the header gives no length; read to the end: " + std::to_string(in->frames()) + " frames");
  }
  describeInput(*in, r);
  return in;
}

// A new rate is the input's, resampled before the limiter, so that the
// ceiling holds at the rate that is written.
void applyRate(InputFile& in, int rate, JobResult& r) {
  if (!rate || rate == in.rate()) return;
  in.resampleTo(rate);
  r.notes.push_back("resampled from " + std::to_string(in.fileRate()) + " to " + std::to_string(in.rate()) +
                    " Hz (libsoxr, very high quality) before limiting");
  r.rate = in.rate();
  r.frames = in.frames();
}

// The output's format for this input and name, checked against the output
// already there.
OutputFormat outputFormatFor(const InputFile& in, const std::string& output, const JobOptions& opt, JobResult& r) {
  OutputFormat fmt;
  try {
    fmt = chooseOutputFormat(opt.format, in.info(), in.path(), output, in.channels(), in.rate());
    const std::string note = fitToLength(fmt, in.frames(), in.channels());
    if (!note.empty()) r.notes.push_back(note);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
  r.outputFormat = fmt.describe();
  if (output != "-") checkReplaceable(output, opt.force);
  return fmt;
}

}  // namespace

bool JobResult::meetsPreset() const {
  return ok && targetReached && after.truePeak <= codeGain(requestedCeilingCode) * (1 + 1e-9);
}

JobResult processFile(const Library& library, const std::string& input, const std::string& output,
                      const JobOptions& opt, Progress* progress) {
  JobResult r;
  r.input = input;
  r.output = output;
  r.settings = opt.settings;
  r.requestedCeilingCode = opt.settings.ceilingCode;
  r.targetLufs = opt.targetLufs;
  r.preset = opt.preset;
  const auto t0 = Clock::now();
  std::int64_t estimate = 0, actual = 0;
  try {
    std::unique_ptr<InputFile> opened = openInput(input, r);
    InputFile& in = *opened;
    applyRate(in, opt.rate, r);
    const OutputFormat fmt = outputFormatFor(in, output, opt, r);
    const Layout layout = layoutForChannels(in.channels());
    Limiter lim(library, layout, in.rate());
    Quantizer quant(fmt, in.channels());
    // Created first so that an unwritable folder shows before the work. A
    // dry run writes nothing: its passes only measure.
    auto newOutput = [&] {
      return opt.dryRun
                 ? nullptr
                 : std::make_unique<OutputFile>(output, fmt, in.channels(), in.rate(), in.channelMap(), &in.metadata());
    };
    std::unique_ptr<OutputFile> file = newOutput();
    const std::int64_t perPass = in.frames() + latencyFrames(in.rate(), true);
    estimate = perPass * (opt.targetLufs ? 9 : 1);
    if (progress) progress->total += estimate;

    std::string layoutNote;
    const std::vector<int> roles = loudnessRoles(in.channels(), in.slots(), in.channelMap(), opt.dualMono, &layoutNote);
    Meter inMeter(in.rate(), roles, true);
    bool inputMeasured = false;
    Settings s = opt.settings;
    // The requested ceiling, and how far the guard may take the plug-in's
    // output control below it.
    const int c0 = s.ceilingCode;
    int lowest = std::min(300, c0 + kGuardRangeCodes);
    const double ceilingLinear = codeGain(c0);
    const bool guard = opt.truePeakGuard && s.isp;
    r.truePeakGuard = guard;

    // A pass beyond the estimate raises the bar's total first, so that the
    // bar never shows a file done while its passes go on.
    auto reservePass = [&] {
      if (progress && actual + perPass > estimate) {
        progress->total += perPass;
        estimate += perPass;
      }
    };
    // The pass that writes the file at the settings s, measured in full.
    auto writePass = [&] {
      reservePass();
      r.envelope = Envelope{};
      Meter outMeter(in.rate(), roles, true);
      Stats stats(s, in.channels(), in.frames(), r.envelope);
      PassSink sink;
      sink.outMeter = &outMeter;
      sink.quant = &quant;
      sink.file = file.get();
      sink.stats = &stats;
      if (!inputMeasured) sink.inMeter = &inMeter;
      runPass(in, lim, s, sink, progress);
      inputMeasured = true;
      actual += perPass;
      ++r.passes;
      r.after = outMeter.result();
      stats.finish(r);
    };
    // Starts the output again, in a new temporary file (the old one goes).
    auto restartOutput = [&] { file = newOutput(); };

    if (!opt.targetLufs) {
      writePass();
    } else {
      // Every pass of the search runs at the requested ceiling; what another
      // output control would give follows from the scaling (codeForPeak).
      // The true peak costs more to measure than the loudness and is only
      // asked for once the guard has to act.
      ThresholdSearch search(
          [&](int code, bool wantPeak) {
            reservePass();
            Settings t = s;
            t.thresholdCode = code;
            t.ceilingCode = c0;
            Meter m(in.rate(), roles, wantPeak);
            PassSink sink;
            sink.outMeter = &m;
            sink.quant = &quant;
            if (!inputMeasured) sink.inMeter = &inMeter;
            runPass(in, lim, t, sink, progress);
            actual += perPass;
            inputMeasured = true;
            ++r.passes;
            const Measurement res = m.result();
            PassMeasure pm;
            pm.lufs = res.lufs;
            pm.truePeak = res.truePeak;
            return pm;
          },
          *opt.targetLufs, c0, lowest);
      const int deepest = deepestThreshold(samplePeak(in), opt.maxLimitingDb);
      search.setDeepest(deepest);
      r.deepestThresholdCode = deepest;
      SearchChoice choice = search.chooseThreshold();
      checkReachable(choice, opt);
      if (!choice.note.empty()) r.notes.push_back(choice.note);
      r.targetReached = choice.reached;
      r.nextLufs = choice.nextLufs;
      r.targetControl = choice.control == TargetControl::output ? "output" : "threshold";
      lowest = search.lowest();
      s.thresholdCode = choice.threshold;
      s.ceilingCode = choice.output;
      writePass();
      if (guard && r.after.truePeak > ceilingLinear) {
        // The search reasons at the requested ceiling: the peak goes back
        // there by the scaling of the output control.
        choice = search.holdCeiling(choice, r.after.truePeak * codeGain(c0) / codeGain(s.ceilingCode));
        s.thresholdCode = choice.threshold;
        s.ceilingCode = choice.output;
        r.nextLufs = choice.nextLufs;
        restartOutput();
        writePass();
      }
    }

    // With the guard on, the written pass's true peak is checked, and the
    // pass repeated with the output control lowered to where the
    // measurement says the ceiling holds (by one tenth at least), until it
    // holds or the guard's range is used up.
    for (;;) {
      const bool peakOk = !guard || r.after.truePeak <= ceilingLinear;
      const bool loudOk = !opt.targetLufs || r.after.lufs <= *opt.targetLufs;
      r.ceilingHeld = peakOk;
      if ((peakOk && loudOk) || s.ceilingCode >= lowest) break;
      int next = s.ceilingCode + 1;
      if (!peakOk) next = std::max(next, codeForPeak(r.after.truePeak, s.ceilingCode, c0));
      s.ceilingCode = std::min(next, lowest);
      restartOutput();
      writePass();
    }
    // An encoder does not keep the samples it is given: the file is decoded
    // and measured, and with the guard on, encoded again with the output
    // control lowered where the decoded true peak passes the ceiling.
    if (encodedFormat(fmt.format) && file) {
      for (int retry = 0;; ++retry) {
        file->finish();
        r.preEncodeTruePeak = r.after.truePeak;
        JobResult decoded = analyzeFile(file->readBackPath(), nullptr, opt.dualMono);
        if (!decoded.ok) throw std::runtime_error(undecodable(output, decoded.error));
        file->checkDecodedLength(decoded.frames);
        r.after = decoded.before;
        r.afterDecoded = true;
        r.ceilingHeld = !guard || r.after.truePeak <= ceilingLinear;
        if (r.ceilingHeld || retry == kEncodeRetries || s.ceilingCode >= lowest) break;
        s.ceilingCode = std::min(lowest, std::max(s.ceilingCode + 1, codeForPeak(r.after.truePeak, s.ceilingCode, c0)));
        restartOutput();
        writePass();
      }
    }
    r.settings = s;
    if (opt.targetLufs && !(r.after.lufs <= *opt.targetLufs)) r.targetReached = false;
    if (file) {
      file->commit(opt.force);
      r.notes.insert(r.notes.end(), file->notes().begin(), file->notes().end());
    } else {
      r.dryRun = true;
      if (encodedFormat(fmt.format))
        r.notes.push_back("dry run: the figures after are of the samples an encoder would be handed, not decoded");
    }
    if (!layoutNote.empty()) r.notes.push_back(layoutNote);
    if (guard && !r.ceilingHeld)
      r.notes.push_back("the true peak (" + fmtTp(r.after.truePeak) + " dBTP) stays above the ceiling of " +
                        fmtDb(-c0 / 10.0) + " dB even with the plug-in output at " + fmtDb(-s.ceilingCode / 10.0) +
                        " dB; the ceiling could not be held");
    else if (r.targetControl == "output")
      r.notes.push_back("loudness target: plug-in output lowered to " + fmtDb(-s.ceilingCode / 10.0) +
                        " dB, below the ceiling of " + fmtDb(-c0 / 10.0) +
                        " dB, as the output is louder than the target even at threshold 0 dB");
    else if (s.ceilingCode != c0)
      r.notes.push_back("true-peak guard: plug-in output lowered to " + fmtDb(-s.ceilingCode / 10.0) +
                        " dB to hold the ceiling of " + fmtDb(-c0 / 10.0) + " dBTP");
    if (r.afterDecoded)
      r.notes.push_back("after: measured on the output as decoded (the encoder was handed " +
                        fmtTp(r.preEncodeTruePeak) + " dBTP)");
    r.before = inMeter.result();
    r.clamped = quant.clamped();
    if (r.clamped) r.notes.push_back(std::to_string(r.clamped) + " samples were clamped to the integer range");
    r.ok = true;
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = e.what();
  }
  if (progress) {
    progress->total += actual - estimate;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

namespace {

// One track of an album, open for its passes.
struct Track {
  JobResult result;
  std::unique_ptr<InputFile> in;
  OutputFormat format;
  std::unique_ptr<Limiter> limiter;
  std::unique_ptr<Quantizer> quant;
  std::unique_ptr<Meter> inMeter;
  std::vector<int> roles;  // the loudness weight of each channel
  bool inputMeasured = false;
};

}  // namespace

std::vector<JobResult> processAlbum(const Library& library,
                                    const std::vector<std::pair<std::string, std::string>>& names,
                                    const JobOptions& opt, AlbumMode mode, int jobs, Progress* progress,
                                    AlbumSummary& album) {
  const auto t0 = Clock::now();
  album = AlbumSummary{};
  album.mode = mode;
  album.requestedCeilingCode = opt.settings.ceilingCode;
  album.preset = opt.preset;
  album.targetLufs = *opt.targetLufs;
  std::vector<Track> tracks(names.size());
  std::vector<JobResult> results;
  auto finish = [&] {
    results.clear();
    for (Track& t : tracks) {
      t.result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      results.push_back(std::move(t.result));
    }
    return results;
  };
  // Every track opened and checked first: one that cannot be read stops the
  // album before any pass.
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    Track& t = tracks[i];
    t.result.input = names[i].first;
    t.result.output = names[i].second;
    t.result.settings = opt.settings;
    t.result.requestedCeilingCode = opt.settings.ceilingCode;
    try {
      t.in = openInput(t.result.input, t.result);
      applyRate(*t.in, opt.rate, t.result);
      t.format = outputFormatFor(*t.in, t.result.output, opt, t.result);
      t.limiter = std::make_unique<Limiter>(library, layoutForChannels(t.in->channels()), t.in->rate());
      t.quant = std::make_unique<Quantizer>(t.format, t.in->channels());
      t.roles = loudnessRoles(t.in->channels(), t.in->slots(), t.in->channelMap(), opt.dualMono, nullptr);
      t.inMeter = std::make_unique<Meter>(t.in->rate(), t.roles, true);
    } catch (const std::exception& e) {
      t.result.error = e.what();
      album.error = t.result.input + ": " + e.what();
    }
  }
  if (!album.error.empty()) {
    for (Track& t : tracks)
      if (t.result.error.empty()) t.result.error = "album not processed: " + album.error;
    return finish();
  }
  std::int64_t perPass = 0;
  for (const Track& t : tracks) perPass += t.in->frames() + latencyFrames(t.in->rate(), true);
  if (progress) progress->total += perPass * 10;
  std::int64_t actual = 0;

  const int c0 = opt.settings.ceilingCode;
  const double ceilingLinear = codeGain(c0);
  const bool guard = opt.truePeakGuard && opt.settings.isp;
  // A pass over every track at a threshold (output control at the ceiling):
  // the album's loudness as the mode measures it, the largest true peak.
  auto measure = [&](int code, bool wantPeak) {
    std::vector<std::unique_ptr<Meter>> meters(tracks.size());
    runParallel(tracks.size(), jobs, [&](std::size_t i) {
      Track& t = tracks[i];
      Settings s = opt.settings;
      s.thresholdCode = code;
      meters[i] = std::make_unique<Meter>(t.in->rate(), t.roles, wantPeak);
      PassSink sink;
      sink.outMeter = meters[i].get();
      sink.quant = t.quant.get();
      if (!t.inputMeasured) sink.inMeter = t.inMeter.get();
      runPass(*t.in, *t.limiter, s, sink, progress);
      t.inputMeasured = true;
    });
    actual += perPass;
    ++album.passes;
    PassMeasure pm;
    std::vector<const Meter*> all;
    for (const auto& m : meters) {
      const Measurement r = m->result();
      all.push_back(m.get());
      if (mode == AlbumMode::loudest && r.lufs > pm.lufs) pm.lufs = r.lufs;
      pm.truePeak = std::max(pm.truePeak, r.truePeak);
    }
    if (mode == AlbumMode::whole) pm.lufs = Meter::combinedLoudness(all);
    return pm;
  };

  // The track whose own failure stopped the album, if one did.
  std::optional<std::size_t> culprit;
  try {
    ThresholdSearch search(measure, *opt.targetLufs, c0, std::min(300, c0 + kGuardRangeCodes));
    double peak = 0;
    for (Track& t : tracks) peak = std::max(peak, samplePeak(*t.in));
    const int deepest = deepestThreshold(peak, opt.maxLimitingDb);
    search.setDeepest(deepest);
    for (Track& t : tracks) t.result.deepestThresholdCode = deepest;
    SearchChoice choice = search.chooseThreshold();
    checkReachable(choice, opt);
    if (guard) {
      // The true peaks at the choice, measured (at the ceiling) before any
      // track is written: the files are written once, at settings that hold.
      const double peak = measure(choice.threshold, true).truePeak;
      if (peak * codeGain(choice.output) / codeGain(c0) > ceilingLinear) choice = search.holdCeiling(choice, peak);
    }
    album.settings = opt.settings;
    album.settings.thresholdCode = choice.threshold;
    album.settings.ceilingCode = choice.output;
    album.targetControl = choice.control == TargetControl::output ? "output" : "threshold";
    if (!choice.note.empty()) album.notes.push_back(choice.note);

    // The pass that writes every track, each measured in full.
    std::vector<std::unique_ptr<OutputFile>> files(tracks.size());
    std::vector<std::unique_ptr<Meter>> outMeters(tracks.size());
    std::vector<std::string> errors(tracks.size());
    runParallel(tracks.size(), jobs, [&](std::size_t i) {
      Track& t = tracks[i];
      JobResult& r = t.result;
      try {
        files[i] = std::make_unique<OutputFile>(r.output, t.format, t.in->channels(), t.in->rate(), t.in->channelMap(),
                                                &t.in->metadata());
        outMeters[i] = std::make_unique<Meter>(t.in->rate(), t.roles, true);
        Stats stats(album.settings, t.in->channels(), t.in->frames(), r.envelope);
        PassSink sink;
        sink.outMeter = outMeters[i].get();
        sink.quant = t.quant.get();
        sink.file = files[i].get();
        sink.stats = &stats;
        if (!t.inputMeasured) sink.inMeter = t.inMeter.get();
        runPass(*t.in, *t.limiter, album.settings, sink, progress);
        t.inputMeasured = true;
        r.after = outMeters[i]->result();
        stats.finish(r);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
    actual += perPass;
    ++album.passes;
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (!errors[i].empty()) {
        culprit = i;
        throw std::runtime_error(errors[i]);
      }
    // Encoded tracks are decoded and measured; the album's settings stay as
    // they are (a track whose decoded true peak passes the ceiling says so).
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      JobResult& r = tracks[i].result;
      if (!encodedFormat(tracks[i].format.format)) continue;
      culprit = i;
      files[i]->finish();
      const JobResult decoded = analyzeFile(files[i]->readBackPath(), nullptr, opt.dualMono);
      if (!decoded.ok) throw std::runtime_error(undecodable(r.output, decoded.error));
      files[i]->checkDecodedLength(decoded.frames);
      r.preEncodeTruePeak = r.after.truePeak;
      r.after = decoded.before;
      r.afterDecoded = true;
      r.notes.push_back("after: measured on the output as decoded (the encoder was handed " +
                        fmtTp(r.preEncodeTruePeak) + " dBTP)");
      culprit.reset();
    }

    std::vector<const Meter*> ins, outs;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      ins.push_back(tracks[i].inMeter.get());
      outs.push_back(outMeters[i].get());
    }
    if (mode == AlbumMode::whole) {
      album.lufsBefore = Meter::combinedLoudness(ins);
      album.lufsAfter = Meter::combinedLoudness(outs);
    } else {
      for (Track& t : tracks) {
        album.lufsBefore = std::max(album.lufsBefore, t.inMeter->result().lufs);
        album.lufsAfter = std::max(album.lufsAfter, t.result.after.lufs);
      }
    }
    album.targetReached = choice.reached && album.lufsAfter <= *opt.targetLufs;
    for (Track& t : tracks) album.ceilingHeld &= !guard || t.result.after.truePeak <= ceilingLinear;
    // Every track written: now they go into place together, or none does.
    std::vector<OutputFile*> all(files.size());
    std::transform(files.begin(), files.end(), all.begin(), [](const auto& f) { return f.get(); });
    OutputFile::commitAll(all, opt.force);
    for (std::size_t i = 0; i < tracks.size(); ++i)
      tracks[i].result.notes.insert(tracks[i].result.notes.end(), files[i]->notes().begin(), files[i]->notes().end());
    album.ok = true;
  } catch (const std::exception& e) {
    album.error = culprit ? tracks[*culprit].result.input + ": " + e.what() : e.what();
    if (culprit) tracks[*culprit].result.error = e.what();
  }
  if (progress) progress->total += actual - perPass * 10;

  for (Track& t : tracks) {
    JobResult& r = t.result;
    r.passes = album.passes;
    r.truePeakGuard = guard;
    if (!album.ok) {
      // The track that failed says why; the others, which one stopped them.
      if (!culprit)
        r.error = "album not written: " + album.error;
      else if (&t != &tracks[*culprit])
        r.error = "album not written: its track " + tracks[*culprit].result.input + " failed";
      continue;
    }
    r.ok = true;
    r.settings = album.settings;
    r.ceilingHeld = !guard || r.after.truePeak <= ceilingLinear;
    r.before = t.inMeter->result();
    r.clamped = t.quant->clamped();
    if (r.clamped) r.notes.push_back(std::to_string(r.clamped) + " samples were clamped to the integer range");
  }
  return finish();
}

JobResult analyzeFile(const std::string& input, Progress* progress, bool dualMono) {
  JobResult r;
  r.input = input;
  const auto t0 = Clock::now();
  std::int64_t estimate = 0, done = 0;
  try {
    InputFile in(input);
    describeInput(in, r);
    estimate = in.frames();
    if (progress) progress->total += estimate;
    std::string layoutNote;
    Meter meter(in.rate(), loudnessRoles(in.channels(), in.slots(), in.channelMap(), dualMono, &layoutNote), true);
    if (!layoutNote.empty()) r.notes.push_back(layoutNote);
    std::vector<float> buf(Limiter::kBlock * in.channels());
    while (std::size_t n = in.read(buf.data(), Limiter::kBlock)) {
      meter.add(buf.data(), n);
      done += static_cast<std::int64_t>(n);
      if (progress) {
        progress->done += static_cast<std::int64_t>(n);
        if (!in.lengthKnown()) progress->total += static_cast<std::int64_t>(n);
      }
    }
    if (!in.lengthKnown()) {
      estimate = done;
      r.frames = done;
      r.notes.push_back("the header gives no length; read to the end: " + std::to_string(done) + " frames");
    }
    in.checkComplete(done);
    r.before = meter.result();
    r.ok = true;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (progress) progress->total += done - estimate;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

}  // namespace zq
