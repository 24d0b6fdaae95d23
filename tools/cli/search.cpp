#include "search.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace zq {
namespace {

// Passes the true-peak guard may spend on searching the threshold again for
// a lowered output control, beyond the checks of the best candidate's neighbour.
constexpr int kGuardSearchPasses = 8;

std::string fmtDb(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

}  // namespace

double codeGain(int code) { return std::pow(10.0, -code / 200.0); }

int codeForPeak(double truePeak, int at, int ceiling) {
  const double limit = codeGain(ceiling);
  int c = ceiling;
  while (c < 1000 && truePeak * codeGain(c) / codeGain(at) > limit) ++c;
  return c;
}

int codesForLoudness(double lufs, double target) {
  if (!std::isfinite(lufs) || lufs <= target) return 0;
  return static_cast<int>(std::ceil((lufs - target) * 10.0 - 1e-9));
}

ThresholdSearch::ThresholdSearch(MeasureFn measure, double target, int ceiling, int lowest)
    : measureFn_(std::move(measure)),
      target_(target),
      ceiling_(ceiling),
      lowest_(lowest),
      firstLowest_(lowest),
      budget_(INT_MAX) {}

void ThresholdSearch::restart() {
  cache_.clear();
  wantPeak_ = false;
  budget_ = INT_MAX;
  lowest_ = firstLowest_;
}

const PassMeasure& ThresholdSearch::measure(int code) {
  auto it = cache_.find(code);
  if (it != cache_.end() && (it->second.hasPeak || !wantPeak_)) return it->second;
  PassMeasure m = measureFn_(code, wantPeak_);
  m.hasPeak = wantPeak_;
  ++passes_;
  return cache_[code] = m;
}

// Loudness rises as the threshold falls (the code grows): finds the largest
// code whose output stays at or below the target, bracketing from what has
// been measured and then narrowing, with every measurement kept. hi: the
// smallest code above it that goes over, or -1 if even the deepest does not.
// Needs code 0 measured at or below.
int ThresholdSearch::search(double target, int& hi) {
  int lo = 0;
  for (const auto& [code, m] : cache_)
    if (m.lufs <= target) lo = code;
  auto above = cache_.upper_bound(lo);
  hi = above == cache_.end() ? -1 : above->first;
  if (hi < 0 && lo < deepest_) {
    // Bracket: from a first guess (one LU per dB), step on along the slope
    // seen so far, a little further than it predicts.
    const double vlo = cache_[lo].lufs;
    double step = std::isfinite(vlo) ? (target - vlo) * 10.0 : double(deepest_);
    int guess = std::clamp(lo + static_cast<int>(std::lround(step)), lo + 1, deepest_);
    for (;;) {
      if (!mayMeasure(guess)) break;
      double v = loudness(guess);
      if (v > target) {
        hi = guess;
        break;
      }
      const double fl = cache_[lo].lufs;
      const double slope = std::isfinite(v) && std::isfinite(fl) && guess > lo ? (v - fl) / double(guess - lo) : 0.0;
      lo = guess;
      if (guess == deepest_) break;
      int ahead = slope > 1e-4 ? static_cast<int>(std::ceil((target - v) / slope * 1.3)) + 1 : 30;
      guess = std::min(deepest_, guess + std::max(1, ahead));
    }
  }
  // Narrow: interpolate, then try the neighbour on the far side of the new
  // point (the answer is often next to it), then halve, in turn.
  int round = 0;
  bool lastWasLow = true;
  while (hi >= 0 && hi - lo > 1) {
    const double fl = cache_[lo].lufs, fh = cache_[hi].lufs;
    int m = lo + (hi - lo) / 2;
    switch (round++ % 3) {
      case 0:
        if (std::isfinite(fl) && std::isfinite(fh) && fh > fl)
          m = lo + static_cast<int>(std::lround((target - fl) / (fh - fl) * (hi - lo)));
        break;
      case 1:
        m = lastWasLow ? lo + 1 : hi - 1;
        break;
      default:
        break;
    }
    m = std::clamp(m, lo + 1, hi - 1);
    if (!mayMeasure(m)) break;
    lastWasLow = loudness(m) <= target;
    if (lastWasLow)
      lo = m;
    else
      hi = m;
  }
  return lo;
}

SearchChoice ThresholdSearch::chooseThreshold() {
  SearchChoice c;
  c.output = ceiling_;
  const double l0 = loudness(0);
  if (l0 > target_) {
    c.control = TargetControl::output;
    const int drop = codesForLoudness(l0, target_);
    const int range = lowest_ - ceiling_;
    c.output = std::min(300, ceiling_ + drop);
    lowest_ = std::min(300, c.output + range);
    if (ceiling_ + drop > 300) {
      c.reached = false;
      c.note = "even with the output control at -30 dB the output measures " + fmtDb(l0 - (300 - ceiling_) / 10.0) +
               " LUFS, above the target";
    } else {
      c.nextLufs = l0 - (drop - 1) / 10.0;
    }
    return c;
  }
  int hi = -1;
  c.threshold = search(target_, hi);
  if (hi >= 0) {
    c.nextLufs = cache_[hi].lufs;
  } else {
    c.reached = false;
    char deepest[32];
    std::snprintf(deepest, sizeof deepest, "%g", -deepest_ / 10.0);
    const std::string at =
        "threshold " + std::string(deepest) + " dB" + (deepest_ < 300 ? " (the bound on limiting)" : "");
    if (!std::isfinite(cache_[deepest_].lufs))
      c.note = "target not reached: the output is silent (no loudness to measure) even at " + at;
    else
      c.note = "target not reached: at " + at + " the output measures " + fmtDb(cache_[deepest_].lufs) + " LUFS";
  }
  return c;
}

// The output control that a measured threshold needs: low enough for the
// true peak and for the loudness target.
int ThresholdSearch::controlFor(int t) {
  const PassMeasure& m = measure(t);
  return std::max(codeForPeak(m.truePeak, ceiling_, ceiling_), ceiling_ + codesForLoudness(m.lufs, target_));
}

SearchChoice ThresholdSearch::holdCeiling(const SearchChoice& chosen, double truePeak) {
  // The pass at the chosen threshold, now with its true peak.
  PassMeasure& first = cache_[chosen.threshold];
  first.truePeak = truePeak;
  first.hasPeak = true;
  wantPeak_ = true;
  // A lower output control gives loudness back to a lower threshold: search
  // again for the target raised by the control's drop, until the threshold
  // found needs no lower control than it was found for.
  budget_ = passes_ + kGuardSearchPasses;
  int c = controlFor(chosen.threshold);
  for (int round = 0; round < 4 && c <= lowest_; ++round) {
    int h = -1;
    const int t = search(target_ + (c - ceiling_) / 10.0, h);
    if (!cache_[t].hasPeak && passes_ >= budget_) break;
    const int need = controlFor(t);
    if (need <= c) break;
    c = need;
  }
  // The loudest of the thresholds measured with their true peak, each with
  // the control it needs; the next lower threshold (code + 1) after the best
  // is measured too, so that it is not left out untried.
  budget_ = INT_MAX;
  int bestT = -1, bestC = lowest_;
  for (int extra = 0;; ++extra) {
    double bestLufs = -HUGE_VAL;
    bestT = -1;
    for (const auto& [t, m] : cache_) {
      if (!m.hasPeak) continue;
      const int need = controlFor(t);
      if (need > lowest_) continue;
      const double v = m.lufs - (need - ceiling_) / 10.0;
      if (bestT < 0 || v > bestLufs || (v == bestLufs && need < bestC)) {
        bestT = t;
        bestC = need;
        bestLufs = v;
      }
    }
    if (bestT < 0 || bestT >= deepest_ || extra >= 3) break;
    auto next = cache_.find(bestT + 1);
    if (next != cache_.end() && next->second.hasPeak) break;
    measure(bestT + 1);
  }
  SearchChoice r = chosen;
  if (bestT >= 0) {
    r.threshold = bestT;
    r.output = bestC;
    auto next = cache_.find(bestT + 1);
    if (next != cache_.end())
      r.nextLufs = next->second.lufs - (bestC - ceiling_) / 10.0;
    else
      r.nextLufs.reset();
  } else {
    r.output = lowest_;
  }
  return r;
}

}  // namespace zq
