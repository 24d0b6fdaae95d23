#include "job.h"

#include <sys/stat.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "batch.h"
#include "host/reduction.h"
#include "meterthread.h"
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
    // Instances in series: the product of their rest gains.
    rest_ = 1.0;
    for (const StageSettings& k : stageSettings(s))
      rest_ *= zentiq::restGain(unsigned(k.thresholdCode), unsigned(k.outputCode));
    limitRatio_ = rest_ * std::pow(10.0, -kLimitingDb / 20.0);
    env_.binFrames = std::max<std::int64_t>(1, (frames + 1599) / 1600);
  }

  void add(const float* in, const float* out, std::size_t frames) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    while (frames) {
      const std::size_t run = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(frames), env_.binFrames - binCount_));
      extremes(in, run * ch, binInMin_, binInMax_);
      extremes(out, run * ch, binOutMin_, binOutMax_);
      switch (channels_) {
        case 1:
          gains<1>(in, out, run);
          break;
        case 2:
          gains<2>(in, out, run);
          break;
        case 6:
          gains<6>(in, out, run);
          break;
        default:
          gains<0>(in, out, run);
          break;
      }
      in += run * ch;
      out += run * ch;
      frames -= run;
      frames_ += static_cast<std::int64_t>(run);
      binCount_ += static_cast<std::int64_t>(run);
      if (binCount_ == env_.binFrames) flushBin();
    }
  }

  void finish(JobResult& r) {
    if (binCount_) flushBin();
    r.maxGainReduction = zentiq::reductionDb(minRatio_, rest_);
    r.limitingPercent = frames_ ? 100.0 * double(limitingFrames_) / double(frames_) : 0.0;
  }

 private:
  // The smallest and largest of n samples folded into lo and hi, as
  // std::min and std::max fold them one by one (a NaN is passed over).
  static void extremes(const float* x, std::size_t n, float& lo, float& hi) {
    std::size_t i = 0;
#ifdef __SSE2__
    if (n >= 4) {
      __m128 l = _mm_set1_ps(lo), h = _mm_set1_ps(hi);
      for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        l = _mm_min_ps(v, l);  // v < l ? v : l
        h = _mm_max_ps(v, h);  // v > h ? v : h
      }
      alignas(16) float ls[4], hs[4];
      _mm_store_ps(ls, l);
      _mm_store_ps(hs, h);
      for (int k = 0; k < 4; ++k) {
        lo = std::min(lo, ls[k]);
        hi = std::max(hi, hs[k]);
      }
    }
#endif
    for (; i < n; ++i) {
      lo = std::min(lo, x[i]);
      hi = std::max(hi, x[i]);
    }
  }

  // The gain of each of `frames` frames within one bin (Ch channels, or
  // channels_ with Ch 0). In SSE2 two frames at a time, one in each lane:
  // a lane folds its frame's channels with the comparisons and quotients of
  // takeGainUnbranched in the same order, so the gains are the same to the
  // bit, and one division serves two frames.
  template <int Ch>
  void gains(const float* in, const float* out, std::size_t frames) {
    const std::size_t ch = Ch ? std::size_t(Ch) : static_cast<std::size_t>(channels_);
    double held = held_, binMin = binMinRatio_;
    std::int64_t limiting = 0;
    const auto fold = [&](double ratio) {
      if (ratio != HUGE_VAL) held = ratio;
      limiting += held < limitRatio_;
      binMin = std::min(binMin, held);
    };
    std::size_t i = 0;
#ifdef __SSE2__
    const __m128d sign = _mm_set1_pd(-0.0), floor = _mm_set1_pd(double(zentiq::kGainFloor));
    for (; i + 2 <= frames; i += 2) {
      const float* x = in + i * ch;
      const float* y = out + i * ch;
      __m128d ratio = _mm_set1_pd(HUGE_VAL);
      for (std::size_t c = 0; c < ch; ++c) {
        const __m128d magnitude = _mm_andnot_pd(sign, _mm_set_pd(double(x[ch + c]), double(x[c])));
        const __m128d level = _mm_andnot_pd(sign, _mm_set_pd(double(y[ch + c]), double(y[c])));
        const __m128d take =
            _mm_and_pd(_mm_cmpgt_pd(magnitude, floor), _mm_cmplt_pd(level, _mm_mul_pd(ratio, magnitude)));
        ratio = _mm_or_pd(_mm_and_pd(take, _mm_div_pd(level, magnitude)), _mm_andnot_pd(take, ratio));
      }
      fold(_mm_cvtsd_f64(ratio));
      fold(_mm_cvtsd_f64(_mm_unpackhi_pd(ratio, ratio)));
    }
#endif
    for (; i < frames; ++i) {
      const float* x = in + i * ch;
      const float* y = out + i * ch;
      double ratio = HUGE_VAL;
      for (std::size_t c = 0; c < ch; ++c) zentiq::takeGainUnbranched(x[c], y[c], ratio);
      fold(ratio);
    }
    held_ = held;
    binMinRatio_ = binMin;
    limitingFrames_ += limiting;
  }

  void flushBin() {
    minRatio_ = std::min(minRatio_, binMinRatio_);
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
  // A linear true-peak ceiling (0: none) past which the pass will be run
  // again: once the output's sample peak, raised by the guard's margin,
  // passes it, so will the true peak at the end, and from there on the
  // pass feeds only the output's peaks (no file, no statistics, no
  // loudness); rerun says that it came to this.
  double rerunAbove = 0;
  bool rerun = false;
  // Where the meters are fed beside the pass (none: on its own thread).
  MeterThread* meterThread = nullptr;
};

// Calls f with the stride of the tool's layouts (1, 2, 6 channels) as a
// constant, so that the copies between interleaved and per-channel buffers
// are compiled for it, or as a plain int for other counts.
template <typename F>
void withStride(int channels, F f) {
  switch (channels) {
    case 1:
      return f(std::integral_constant<int, 1>{});
    case 2:
      return f(std::integral_constant<int, 2>{});
    case 6:
      return f(std::integral_constant<int, 6>{});
    default:
      return f(channels);
  }
}

template <typename Stride>
void takeChannel(const float* from, Stride stride, std::size_t n, float* to) {
  for (std::size_t i = 0; i < n; ++i) to[i] = from[i * static_cast<std::size_t>(int(stride))];
}

template <typename Stride>
void putChannel(const float* from, std::size_t n, float* to, Stride stride) {
  for (std::size_t i = 0; i < n; ++i) to[i * static_cast<std::size_t>(int(stride))] = from[i];
}

// One run of the limiter over the whole input. The first D output frames
// (the limiter's delay, the sum of its stages') are dropped and D frames of
// silence are fed after the input to flush its tail, so the output has the
// input's length and is aligned with it sample for sample.
void runPass(InputFile& in, Limiter& lim, const Settings& s, PassSink& sink, Progress* progress) {
  constexpr std::size_t B = Limiter::kBlock;
  const int ch = in.channels();
  const std::vector<int>& slots = in.slots();
  const std::int64_t delay = latencyFrames(in.rate(), s);
  in.rewind();
  if (progress) ++progress->passes;
  lim.start(s);
  sink.quant->reset();
  std::vector<float> ibuf(B * ch), obuf(B * ch), values(B * ch);
  std::vector<std::int32_t> ints(B * ch);
  std::vector<float> pending;  // input frames whose output has not come out yet
  std::int64_t read = 0, emitted = 0, toDrop = delay, flushLeft = delay;
  bool eof = false;
  PassMeters meters(sink.meterThread);
  // With the input's meter on the meter thread, the output's peaks are
  // measured on this one: the two threads then carry about the same work.
  const bool outPeaksHere = sink.inMeter;
  SamplePeak outPeak;  // the output's, for the early stop
  for (;;) {
    std::size_t n = 0;
    if (!eof) {
      n = in.read(ibuf.data(), B);
      if (n == 0) {
        eof = true;
        in.checkComplete(read);
      } else {
        read += static_cast<std::int64_t>(n);
        if (sink.inMeter) meters.add(*sink.inMeter, ibuf.data(), n);
        if (sink.stats) pending.insert(pending.end(), ibuf.begin(), ibuf.begin() + n * ch);
      }
    }
    if (eof) {
      n = static_cast<std::size_t>(std::min<std::int64_t>(B, flushLeft));
      if (n == 0) break;
      flushLeft -= static_cast<std::int64_t>(n);
      std::fill(ibuf.begin(), ibuf.begin() + n * ch, 0.0f);
    }
    for (int c = 0; c < ch; ++c) withStride(ch, [&](auto k) { takeChannel(ibuf.data() + c, k, n, lim.in(slots[c])); });
    lim.run(n);
    for (int c = 0; c < ch; ++c) withStride(ch, [&](auto k) { putChannel(lim.out(slots[c]), n, obuf.data() + c, k); });
    if (progress) progress->done += static_cast<std::int64_t>(n);
    std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(toDrop, n));
    toDrop -= static_cast<std::int64_t>(skip);
    std::size_t m = n - skip;
    if (eof) m = static_cast<std::size_t>(std::min<std::int64_t>(m, read - emitted));
    if (m == 0) continue;
    const float* out = obuf.data() + skip * ch;
    sink.quant->apply(out, m, ints.data(), values.data());
    if (sink.rerun) {
      meters.addPeaks(*sink.outMeter, values.data(), m, outPeaksHere);
      emitted += static_cast<std::int64_t>(m);
      continue;
    }
    if (sink.outMeter) meters.add(*sink.outMeter, values.data(), m, outPeaksHere);
    if (sink.rerunAbove > 0) outPeak.add(values.data(), m * ch);
    if (sink.rerunAbove > 0 && guardPeak(outPeak.value()) > sink.rerunAbove) {
      sink.rerun = true;
      sink.file = nullptr;
      sink.stats = nullptr;
      pending.clear();
    }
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
  meters.finish();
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

// Measures a file without processing it (analyzeFile), its meters fed
// beside the reading on thread, or on one of its own with makeThread.
JobResult analyzeWith(const std::string& input, Progress* progress, bool dualMono, MeterThread* thread,
                      bool makeThread = false);

// Encodings after the first that may be tried to bring the decoded true
// peak of an encoded output under the ceiling.
constexpr int kEncodeRetries = 3;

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

// The settings a file starts from: the options', with the stage rule at the
// requested ceiling.
Settings startSettings(const JobOptions& opt) {
  Settings s = opt.settings;
  s.planCeilingCode = s.ceilingCode;
  return s;
}

// The stages for a drive (codes of threshold below the ceiling): the
// options' count, or with autoStages one stage unless the drive passes
// kAutoStagesDriveCodes.
int stagesFor(const JobOptions& opt, int drive) {
  if (!opt.autoStages) return opt.settings.stages;
  return drive > kAutoStagesDriveCodes ? opt.settings.stages : 1;
}

// What --stages auto chose, and why.
std::string autoStagesNote(const Settings& s, int drive) {
  const bool staged = s.stages > 1;
  return "--stages auto: " + (staged ? std::to_string(s.stages) + " instances in series" : "one instance") +
         ", for a drive of " + fmtDb(drive / 10.0) + " dB with one (" + (staged ? "more than " : "") +
         fmtDb(kAutoStagesDriveCodes / 10.0) + " dB" + (staged ? ")" : " or less)");
}

}  // namespace

bool JobResult::meetsPreset() const {
  return ok && targetReached && guardPeak(after.truePeak) <= codeGain(requestedCeilingCode) * (1 + 1e-9);
}

namespace {

// One file through the limiter, in the steps processFile takes. Each step
// throws on a failure, which then lands in the result.
class FileJob {
 public:
  FileJob(const Library& library, const std::string& input, const std::string& output, const JobOptions& opt,
          Progress* progress)
      : library_(library), opt_(opt), progress_(progress), t0_(Clock::now()) {
    r_.input = input;
    r_.output = output;
    r_.settings = opt.settings;
    r_.requestedCeilingCode = opt.settings.ceilingCode;
    r_.targetLufs = opt.targetLufs;
    r_.preset = opt.preset;
  }

  // The input (its rate changed if asked), the output's format, the
  // plug-in instance and the temporary output file.
  void open() {
    in_ = openInput(r_.input, r_);
    InputFile& in = *in_;
    applyRate(in, opt_.rate, r_);
    fmt_ = outputFormatFor(in, r_.output, opt_, r_);
    limiter_ = std::make_unique<Limiter>(library_, layoutForChannels(in.channels()), in.rate());
    quant_ = std::make_unique<Quantizer>(fmt_, in.channels());
    // Created first so that an unwritable folder shows before the work.
    file_ = newOutput();
    perPass_ = in.frames() + latencyFrames(in.rate(), true);
    estimate_ = perPass_ * (opt_.targetLufs ? 9 : 1);
    if (progress_) progress_->total += estimate_;
    roles_ = loudnessRoles(in.channels(), in.slots(), in.channelMap(), opt_.dualMono, &layoutNote_);
    inMeter_ = std::make_unique<Meter>(in.rate(), roles_, true);
    if (opt_.meterThread) meterThread_ = MeterThread::tryMake(Limiter::kBlock * in.channels());
    s_ = startSettings(opt_);
    // The requested ceiling, and how far the guard may take the plug-in's
    // output control below it.
    c0_ = s_.ceilingCode;
    lowest_ = std::min(300, c0_ + kGuardRangeCodes);
    ceilingLinear_ = codeGain(c0_);
    guard_ = opt_.truePeakGuard && s_.isp;
    r_.truePeakGuard = guard_;
  }

  // The settings: as given, or the ones the loudness search chooses for the
  // target; the output is written at them.
  void chooseSettings() {
    singleDrive_ = s_.thresholdCode - c0_;
    if (!opt_.targetLufs) {
      s_.stages = stagesFor(opt_, singleDrive_);
      writePass();
      return;
    }
    // Every pass of the search runs at the requested ceiling; what another
    // output control would give follows from the scaling (codeForPeak).
    // The true peak costs more to measure than the loudness and is only
    // asked for once the guard has to act.
    ThresholdSearch search([this](int code, bool wantPeak) { return searchPass(code, wantPeak); }, *opt_.targetLufs,
                           c0_, lowest_);
    const int deepest = deepestThreshold(samplePeak(*in_), opt_.maxLimitingDb);
    search.setDeepest(deepest);
    r_.deepestThresholdCode = deepest;
    if (opt_.autoStages) s_.stages = 1;
    SearchChoice choice = search.chooseThreshold();
    singleDrive_ = choice.threshold - c0_;
    if (const int staged = stagesFor(opt_, singleDrive_); staged != s_.stages) {
      // One stage needs more drive than the automatic choice leaves to it:
      // the target is searched again with the stages.
      s_.stages = staged;
      search.restart();
      choice = search.chooseThreshold();
    }
    checkReachable(choice, opt_);
    if (!choice.note.empty()) r_.notes.push_back(choice.note);
    r_.targetReached = choice.reached;
    r_.nextLufs = choice.nextLufs;
    r_.targetControl = choice.control == TargetControl::output ? "output" : "threshold";
    lowest_ = search.lowest();
    s_.thresholdCode = choice.threshold;
    s_.ceilingCode = choice.output;
    writePass();
    if (guard_ && guardPeak(r_.after.truePeak) > ceilingLinear_) {
      // The search reasons at the requested ceiling: the peak goes back
      // there by the scaling of the output control.
      choice = search.holdCeiling(choice, guardPeak(r_.after.truePeak) * codeGain(c0_) / codeGain(s_.ceilingCode));
      s_.thresholdCode = choice.threshold;
      s_.ceilingCode = choice.output;
      r_.nextLufs = choice.nextLufs;
      restartOutput();
      writePass();
    }
  }

  // With the guard on, the written pass's true peak is checked, and the
  // pass repeated with the output control lowered to where the measurement
  // says the ceiling holds (by one tenth at least), until it holds or the
  // guard's range is used up.
  void holdCeiling() {
    for (;;) {
      const bool peakOk = !guard_ || guardPeak(r_.after.truePeak) <= ceilingLinear_;
      if (rerun_ && peakOk) {
        // The meter's true peak ended below the sample peak that stopped
        // the pass (it never does): the pass is run again in full.
        restartOutput();
        writePass(false);
        continue;
      }
      const bool loudOk = !opt_.targetLufs || r_.after.lufs <= *opt_.targetLufs;
      r_.ceilingHeld = peakOk;
      if ((peakOk && loudOk) || s_.ceilingCode >= lowest_) break;
      int next = s_.ceilingCode + 1;
      if (!peakOk) next = std::max(next, codeForPeak(guardPeak(r_.after.truePeak), s_.ceilingCode, c0_));
      s_.ceilingCode = std::min(next, lowest_);
      restartOutput();
      writePass();
    }
  }

  // An encoder does not keep the samples it is given: the file is decoded
  // and measured, and with the guard on, encoded again with the output
  // control lowered where the decoded true peak passes the ceiling.
  void verifyEncoded() {
    if (!encodedFormat(fmt_.format) || !file_) return;
    for (int retry = 0;; ++retry) {
      file_->finish();
      r_.preEncodeTruePeak = r_.after.truePeak;
      JobResult decoded = analyzeWith(file_->readBackPath(), nullptr, opt_.dualMono, meterThread_.get());
      file_->checkDecoded(decoded.ok ? "" : decoded.error, decoded.frames);
      r_.after = decoded.before;
      r_.afterDecoded = true;
      r_.ceilingHeld = !guard_ || guardPeak(r_.after.truePeak) <= ceilingLinear_;
      if (r_.ceilingHeld || retry == kEncodeRetries || s_.ceilingCode >= lowest_) break;
      s_.ceilingCode = std::min(
          lowest_, std::max(s_.ceilingCode + 1, codeForPeak(guardPeak(r_.after.truePeak), s_.ceilingCode, c0_)));
      restartOutput();
      writePass();
    }
  }

  // The output put in place (a dry run has none).
  void commit() {
    if (rerun_) throw std::logic_error("the last pass stopped writing before the end");
    r_.settings = s_;
    if (opt_.targetLufs && !(r_.after.lufs <= *opt_.targetLufs)) r_.targetReached = false;
    if (file_) {
      file_->commit(opt_.force);
      r_.notes.insert(r_.notes.end(), file_->notes().begin(), file_->notes().end());
    } else {
      r_.dryRun = true;
      if (encodedFormat(fmt_.format))
        r_.notes.push_back("dry run: the figures after are of the samples an encoder would be handed, not decoded");
    }
  }

  // The figures and notes of a file done.
  void report() {
    if (!layoutNote_.empty()) r_.notes.push_back(layoutNote_);
    if (opt_.autoStages) r_.notes.push_back(autoStagesNote(s_, singleDrive_));
    if (guard_ && !r_.ceilingHeld)
      r_.notes.push_back("the true peak (" + fmtTp(r_.after.truePeak) + " dBTP) stays above the ceiling of " +
                         fmtDb(-c0_ / 10.0) + " dB even with the plug-in output at " + fmtDb(-s_.ceilingCode / 10.0) +
                         " dB; the ceiling could not be held");
    else if (r_.targetControl == "output")
      r_.notes.push_back("loudness target: plug-in output lowered to " + fmtDb(-s_.ceilingCode / 10.0) +
                         " dB, below the ceiling of " + fmtDb(-c0_ / 10.0) +
                         " dB, as the output is louder than the target even at threshold 0 dB");
    else if (s_.ceilingCode != c0_)
      r_.notes.push_back("true-peak guard: plug-in output lowered to " + fmtDb(-s_.ceilingCode / 10.0) +
                         " dB to hold the ceiling of " + fmtDb(-c0_ / 10.0) + " dBTP");
    if (r_.afterDecoded)
      r_.notes.push_back("after: measured on the output as decoded (the encoder was handed " +
                         fmtTp(r_.preEncodeTruePeak) + " dBTP)");
    r_.before = inMeter_->result();
    r_.clamped = quant_->clamped();
    if (r_.clamped) r_.notes.push_back(std::to_string(r_.clamped) + " samples were clamped to the integer range");
    r_.ok = true;
  }

  void fail(const std::string& error) {
    r_.ok = false;
    r_.error = error;
  }

  // The result, with the bar's total set to the passes run and the time.
  JobResult finish() {
    if (progress_) progress_->total += actual_ - estimate_;
    r_.seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
    return std::move(r_);
  }

 private:
  // A new temporary output file; none for a dry run, whose passes only
  // measure.
  std::unique_ptr<OutputFile> newOutput() const {
    if (opt_.dryRun) return nullptr;
    return std::make_unique<OutputFile>(r_.output, fmt_, in_->channels(), in_->rate(), in_->channelMap(),
                                        &in_->metadata());
  }
  // Starts the output again, in a new temporary file (the old one goes).
  void restartOutput() { file_ = newOutput(); }

  // A pass beyond the estimate raises the bar's total first, so that the
  // bar never shows a file done while its passes go on.
  void reservePass() {
    if (progress_ && actual_ + perPass_ > estimate_) {
      progress_->total += perPass_;
      estimate_ += perPass_;
    }
  }

  // The pass that writes the file at the settings s_, measured in full.
  // With the guard, a pass whose output shows on the way that its true
  // peak will pass the ceiling, with the output control still above the
  // guard's lowest, is certain to be run again lower: from there on it
  // measures the output's true peak alone, which is all that the choice of
  // the next control needs, and after holds nothing else (rerun_).
  void writePass(bool mayStop = true) {
    reservePass();
    r_.envelope = Envelope{};
    Meter outMeter(in_->rate(), roles_, true);
    Stats stats(s_, in_->channels(), in_->frames(), r_.envelope);
    PassSink sink;
    sink.outMeter = &outMeter;
    sink.quant = quant_.get();
    sink.file = file_.get();
    sink.stats = &stats;
    if (mayStop && guard_ && s_.ceilingCode < lowest_) sink.rerunAbove = ceilingLinear_;
    if (!inputMeasured_) sink.inMeter = inMeter_.get();
    sink.meterThread = meterThread_.get();
    runPass(*in_, *limiter_, s_, sink, progress_);
    inputMeasured_ = true;
    actual_ += perPass_;
    ++r_.passes;
    rerun_ = sink.rerun;
    const Measurement m = outMeter.result();
    if (rerun_) {
      r_.after = Measurement{};
      r_.after.samplePeak = m.samplePeak;
      r_.after.truePeak = m.truePeak;
      return;
    }
    r_.after = m;
    stats.finish(r_);
  }

  // A pass of the loudness search at a threshold, the output control at
  // the requested ceiling.
  PassMeasure searchPass(int code, bool wantPeak) {
    reservePass();
    Settings t = s_;
    t.thresholdCode = code;
    t.ceilingCode = c0_;
    Meter m(in_->rate(), roles_, wantPeak);
    PassSink sink;
    sink.outMeter = &m;
    sink.quant = quant_.get();
    if (!inputMeasured_) sink.inMeter = inMeter_.get();
    sink.meterThread = meterThread_.get();
    runPass(*in_, *limiter_, t, sink, progress_);
    actual_ += perPass_;
    inputMeasured_ = true;
    ++r_.passes;
    const Measurement res = m.result();
    PassMeasure pm;
    pm.lufs = res.lufs;
    pm.truePeak = guardPeak(res.truePeak);
    return pm;
  }

  const Library& library_;
  const JobOptions& opt_;
  Progress* progress_;
  JobResult r_;
  Clock::time_point t0_;
  std::unique_ptr<InputFile> in_;
  OutputFormat fmt_;
  std::unique_ptr<Limiter> limiter_;
  std::unique_ptr<Quantizer> quant_;
  std::unique_ptr<OutputFile> file_;
  std::vector<int> roles_;  // the loudness weight of each channel
  std::string layoutNote_;
  std::unique_ptr<Meter> inMeter_;
  std::unique_ptr<MeterThread> meterThread_;  // with JobOptions::meterThread
  bool inputMeasured_ = false;
  bool rerun_ = false;  // the last pass stopped writing: it must run again
  Settings s_;          // as the plug-in runs now
  int c0_ = 0, lowest_ = 0;
  int singleDrive_ = 0;  // the drive with one stage, for --stages auto
  double ceilingLinear_ = 0;
  bool guard_ = false;
  // Frames of one pass, and of all passes as the bar was told and as run.
  std::int64_t perPass_ = 0, estimate_ = 0, actual_ = 0;
};

}  // namespace

JobResult processFile(const Library& library, const std::string& input, const std::string& output,
                      const JobOptions& options, Progress* progress) {
  FileJob job(library, input, output, options, progress);
  try {
    job.open();
    job.chooseSettings();
    job.holdCeiling();
    job.verifyEncoded();
    job.commit();
    job.report();
  } catch (const std::exception& e) {
    job.fail(e.what());
  }
  return job.finish();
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
  std::unique_ptr<OutputFile> file;
  std::unique_ptr<Meter> outMeter;
};

// The tracks of an album through the limiter under one set of settings, in
// the steps processAlbum takes. A step throws on a failure of the album;
// culprit_ then names the track whose own failure it was, if one's was.
class AlbumJob {
 public:
  AlbumJob(const Library& library, const std::vector<std::pair<std::string, std::string>>& names, const JobOptions& opt,
           AlbumMode mode, int jobs, Progress* progress, AlbumSummary& album)
      : library_(library),
        opt_(opt),
        mode_(mode),
        jobs_(jobs),
        progress_(progress),
        album_(album),
        tracks_(names.size()),
        t0_(Clock::now()) {
    album_ = AlbumSummary{};
    album_.mode = mode;
    album_.requestedCeilingCode = opt.settings.ceilingCode;
    album_.preset = opt.preset;
    album_.targetLufs = *opt.targetLufs;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      JobResult& r = tracks_[i].result;
      r.input = names[i].first;
      r.output = names[i].second;
      r.settings = opt.settings;
      r.requestedCeilingCode = opt.settings.ceilingCode;
    }
    c0_ = opt.settings.ceilingCode;
    ceilingLinear_ = codeGain(c0_);
    guard_ = opt.truePeakGuard && opt.settings.isp;
    chain_ = startSettings(opt);
    if (opt.autoStages) chain_.stages = 1;
  }

  // Every track opened and checked before any pass; false when one cannot
  // be read, which stops the album (every track then says why).
  bool open() {
    for (Track& t : tracks_) {
      try {
        t.in = openInput(t.result.input, t.result);
        applyRate(*t.in, opt_.rate, t.result);
        t.format = outputFormatFor(*t.in, t.result.output, opt_, t.result);
        t.limiter = std::make_unique<Limiter>(library_, layoutForChannels(t.in->channels()), t.in->rate());
        t.quant = std::make_unique<Quantizer>(t.format, t.in->channels());
        t.roles = loudnessRoles(t.in->channels(), t.in->slots(), t.in->channelMap(), opt_.dualMono, nullptr);
        t.inMeter = std::make_unique<Meter>(t.in->rate(), t.roles, true);
      } catch (const std::exception& e) {
        t.result.error = e.what();
        album_.error = t.result.input + ": " + e.what();
      }
    }
    if (!album_.error.empty()) {
      for (Track& t : tracks_)
        if (t.result.error.empty()) t.result.error = "album not processed: " + album_.error;
      return false;
    }
    int channels = 0;
    for (const Track& t : tracks_) {
      perPass_ += t.in->frames() + latencyFrames(t.in->rate(), true);
      channels = std::max(channels, t.in->channels());
    }
    if (opt_.meterThread) meterThread_ = MeterThread::tryMake(Limiter::kBlock * channels);
    if (progress_) progress_->total += perPass_ * 10;
    return true;
  }

  // The one set of settings: the threshold search over the album's
  // loudness and, with the guard, the largest true peak of any track.
  void chooseSettings() {
    ThresholdSearch search([this](int code, bool wantPeak) { return measure(code, wantPeak); }, *opt_.targetLufs, c0_,
                           std::min(300, c0_ + kGuardRangeCodes));
    double peak = 0;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      culprit_ = i;
      peak = std::max(peak, samplePeak(*tracks_[i].in));
    }
    culprit_.reset();
    const int deepest = deepestThreshold(peak, opt_.maxLimitingDb);
    search.setDeepest(deepest);
    for (Track& t : tracks_) t.result.deepestThresholdCode = deepest;
    choice_ = search.chooseThreshold();
    const int singleDrive = choice_.threshold - c0_;
    if (const int staged = stagesFor(opt_, singleDrive); staged != chain_.stages) {
      chain_.stages = staged;
      search.restart();
      choice_ = search.chooseThreshold();
    }
    if (opt_.autoStages) album_.notes.push_back(autoStagesNote(chain_, singleDrive));
    checkReachable(choice_, opt_);
    if (guard_) {
      // The true peaks at the choice, measured (at the ceiling) before any
      // track is written: the files are written once, at settings that hold.
      const double truePeak = measure(choice_.threshold, true).truePeak;
      if (truePeak * codeGain(choice_.output) / codeGain(c0_) > ceilingLinear_)
        choice_ = search.holdCeiling(choice_, truePeak);
    }
    album_.settings = chain_;
    album_.settings.thresholdCode = choice_.threshold;
    album_.settings.ceilingCode = choice_.output;
    album_.targetControl = choice_.control == TargetControl::output ? "output" : "threshold";
    if (!choice_.note.empty()) album_.notes.push_back(choice_.note);
  }

  // The pass that writes every track, each measured in full.
  void writeTracks() {
    std::vector<std::string> errors(tracks_.size());
    runParallel(tracks_.size(), jobs_, [&](std::size_t i) {
      Track& t = tracks_[i];
      JobResult& r = t.result;
      try {
        t.file = std::make_unique<OutputFile>(r.output, t.format, t.in->channels(), t.in->rate(), t.in->channelMap(),
                                              &t.in->metadata());
        t.outMeter = std::make_unique<Meter>(t.in->rate(), t.roles, true);
        Stats stats(album_.settings, t.in->channels(), t.in->frames(), r.envelope);
        PassSink sink;
        sink.outMeter = t.outMeter.get();
        sink.quant = t.quant.get();
        sink.file = t.file.get();
        sink.stats = &stats;
        if (!t.inputMeasured) sink.inMeter = t.inMeter.get();
        sink.meterThread = meterThread_.get();
        runPass(*t.in, *t.limiter, album_.settings, sink, progress_);
        t.inputMeasured = true;
        t.inMeter->settle();
        t.outMeter->settle();
        r.after = t.outMeter->result();
        stats.finish(r);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
    actual_ += perPass_;
    ++album_.passes;
    for (std::size_t i = 0; i < tracks_.size(); ++i)
      if (!errors[i].empty()) {
        culprit_ = i;
        throw std::runtime_error(errors[i]);
      }
  }

  // Encoded tracks are decoded and measured; the album's settings stay as
  // they are (a track whose decoded true peak passes the ceiling says so).
  void verifyEncoded() {
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      Track& t = tracks_[i];
      JobResult& r = t.result;
      if (!encodedFormat(t.format.format)) continue;
      culprit_ = i;
      t.file->finish();
      const JobResult decoded = analyzeWith(t.file->readBackPath(), nullptr, opt_.dualMono, meterThread_.get());
      t.file->checkDecoded(decoded.ok ? "" : decoded.error, decoded.frames);
      r.preEncodeTruePeak = r.after.truePeak;
      r.after = decoded.before;
      r.afterDecoded = true;
      r.notes.push_back("after: measured on the output as decoded (the encoder was handed " +
                        fmtTp(r.preEncodeTruePeak) + " dBTP)");
      culprit_.reset();
    }
  }

  // The album's loudness before and after as the mode measures it, and
  // whether it met the target and every track the ceiling.
  void measureAlbum() {
    if (mode_ == AlbumMode::whole) {
      std::vector<const Meter*> ins, outs;
      for (const Track& t : tracks_) {
        ins.push_back(t.inMeter.get());
        outs.push_back(t.outMeter.get());
      }
      album_.lufsBefore = Meter::combinedLoudness(ins);
      album_.lufsAfter = Meter::combinedLoudness(outs);
    } else {
      for (Track& t : tracks_) {
        album_.lufsBefore = std::max(album_.lufsBefore, t.inMeter->result().lufs);
        album_.lufsAfter = std::max(album_.lufsAfter, t.result.after.lufs);
      }
    }
    album_.targetReached = choice_.reached && album_.lufsAfter <= *opt_.targetLufs;
    for (Track& t : tracks_) album_.ceilingHeld &= !guard_ || guardPeak(t.result.after.truePeak) <= ceilingLinear_;
  }

  // Every track written: now they go into place together, or none does.
  void commit() {
    std::vector<OutputFile*> all;
    for (Track& t : tracks_) all.push_back(t.file.get());
    OutputFile::commitAll(all, opt_.force);
    for (Track& t : tracks_)
      t.result.notes.insert(t.result.notes.end(), t.file->notes().begin(), t.file->notes().end());
    album_.ok = true;
  }

  void fail(const std::string& error) {
    album_.error = culprit_ ? tracks_[*culprit_].result.input + ": " + error : error;
    if (culprit_) tracks_[*culprit_].result.error = error;
  }

  // Each track's result: its figures, or why the album was not written.
  void report() {
    if (progress_) progress_->total += actual_ - perPass_ * 10;
    for (Track& t : tracks_) {
      JobResult& r = t.result;
      r.passes = album_.passes;
      r.truePeakGuard = guard_;
      if (!album_.ok) {
        // The track that failed says why; the others, which one stopped them.
        if (!culprit_)
          r.error = "album not written: " + album_.error;
        else if (&t != &tracks_[*culprit_])
          r.error = "album not written: its track " + tracks_[*culprit_].result.input + " failed";
        continue;
      }
      r.ok = true;
      r.settings = album_.settings;
      r.ceilingHeld = !guard_ || guardPeak(r.after.truePeak) <= ceilingLinear_;
      r.before = t.inMeter->result();
      r.clamped = t.quant->clamped();
      if (r.clamped) r.notes.push_back(std::to_string(r.clamped) + " samples were clamped to the integer range");
    }
  }

  std::vector<JobResult> results() {
    std::vector<JobResult> results;
    for (Track& t : tracks_) {
      t.result.seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
      results.push_back(std::move(t.result));
    }
    return results;
  }

 private:
  // A pass over every track at a threshold (output control at the ceiling):
  // the album's loudness as the mode measures it, the largest true peak.
  // A track's failure in the pass stops the album, that track named.
  PassMeasure measure(int code, bool wantPeak) {
    std::vector<std::unique_ptr<Meter>> meters(tracks_.size());
    std::vector<std::string> errors(tracks_.size());
    runParallel(tracks_.size(), jobs_, [&](std::size_t i) {
      Track& t = tracks_[i];
      try {
        Settings s = chain_;
        s.thresholdCode = code;
        meters[i] = std::make_unique<Meter>(t.in->rate(), t.roles, wantPeak);
        PassSink sink;
        sink.outMeter = meters[i].get();
        sink.quant = t.quant.get();
        if (!t.inputMeasured) sink.inMeter = t.inMeter.get();
        sink.meterThread = meterThread_.get();
        runPass(*t.in, *t.limiter, s, sink, progress_);
        t.inputMeasured = true;
        t.inMeter->settle();
        meters[i]->settle();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
    for (std::size_t i = 0; i < tracks_.size(); ++i)
      if (!errors[i].empty()) {
        culprit_ = i;
        throw std::runtime_error(errors[i]);
      }
    actual_ += perPass_;
    ++album_.passes;
    PassMeasure pm;
    std::vector<const Meter*> all;
    for (const auto& m : meters) {
      const Measurement r = m->result();
      all.push_back(m.get());
      if (mode_ == AlbumMode::loudest && r.lufs > pm.lufs) pm.lufs = r.lufs;
      pm.truePeak = std::max(pm.truePeak, guardPeak(r.truePeak));
    }
    if (mode_ == AlbumMode::whole) pm.lufs = Meter::combinedLoudness(all);
    return pm;
  }

  const Library& library_;
  const JobOptions& opt_;
  AlbumMode mode_;
  int jobs_;
  Progress* progress_;
  AlbumSummary& album_;
  std::vector<Track> tracks_;
  std::unique_ptr<MeterThread> meterThread_;  // with JobOptions::meterThread: one track at a time
  Clock::time_point t0_;
  SearchChoice choice_;
  Settings chain_;  // the stages and controls every pass runs with
  std::optional<std::size_t> culprit_;
  int c0_ = 0;
  double ceilingLinear_ = 0;
  bool guard_ = false;
  // Frames of one pass over every track, and of the passes run.
  std::int64_t perPass_ = 0, actual_ = 0;
};

}  // namespace

std::vector<JobResult> processAlbum(const Library& library,
                                    const std::vector<std::pair<std::string, std::string>>& tracks,
                                    const JobOptions& options, AlbumMode mode, int jobs, Progress* progress,
                                    AlbumSummary& album) {
  AlbumJob job(library, tracks, options, mode, jobs, progress, album);
  if (!job.open()) return job.results();
  try {
    job.chooseSettings();
    job.writeTracks();
    job.verifyEncoded();
    job.measureAlbum();
    job.commit();
  } catch (const std::exception& e) {
    job.fail(e.what());
  }
  job.report();
  return job.results();
}

namespace {

JobResult analyzeWith(const std::string& input, Progress* progress, bool dualMono, MeterThread* thread,
                      bool makeThread) {
  JobResult r;
  r.input = input;
  const auto t0 = Clock::now();
  std::int64_t estimate = 0, done = 0;
  try {
    InputFile in(input);
    describeInput(in, r);
    estimate = in.frames();
    if (progress) progress->total += estimate;
    std::unique_ptr<MeterThread> own;
    if (!thread && makeThread) thread = (own = MeterThread::tryMake(Limiter::kBlock * in.channels())).get();
    std::string layoutNote;
    Meter meter(in.rate(), loudnessRoles(in.channels(), in.slots(), in.channelMap(), dualMono, &layoutNote), true);
    if (!layoutNote.empty()) r.notes.push_back(layoutNote);
    std::vector<float> buf(Limiter::kBlock * in.channels());
    // The loudness on the meter thread, the peaks beside the reading.
    PassMeters meters(thread);
    while (std::size_t n = in.read(buf.data(), Limiter::kBlock)) {
      meters.add(meter, buf.data(), n, true);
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
    meters.finish();
    r.before = meter.result();
    r.ok = true;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  if (progress) progress->total += done - estimate;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

}  // namespace

JobResult analyzeFile(const std::string& input, Progress* progress, bool dualMono, bool meterThread) {
  return analyzeWith(input, progress, dualMono, nullptr, meterThread);
}

}  // namespace zq
