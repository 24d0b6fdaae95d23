// The choice of the plug-in's controls for a loudness target: the threshold
// (to a tenth of a dB) whose output is the loudest at or below the target,
// and with the true-peak guard the output control that holds the ceiling.
// The search knows the file only through a measuring callback, so that it
// runs the same over one file, an album, or a made-up loudness curve.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zq {

// Linear gain of a level code (tenths of a dB below full scale).
double codeGain(int code);

// The plug-in's output is its delayed input times the output control over
// the gain envelope, and the envelope does not depend on the output control:
// moving the control scales the whole output. So a true peak measured with
// the control at code `at` predicts the true peak at any other code. This is
// the smallest code from the requested `ceiling` on (the same level or lower)
// whose predicted true peak stays at or below that ceiling.
int codeForPeak(double truePeak, int at, int ceiling);

// Tenths of a dB by which the output control must go down from where
// loudness was measured for it to come to the target or below.
int codesForLoudness(double lufs, double target);

struct PassMeasure {
  double lufs = -HUGE_VAL;
  double truePeak = 0;  // linear, if hasPeak
  bool hasPeak = false;
};

// Measures the output at a threshold code, with the output control at the
// requested ceiling; with wantPeak also its true peak.
using MeasureFn = std::function<PassMeasure(int thresholdCode, bool wantPeak)>;

// The control that brings the output to the target: the threshold (output
// quieter than the target at threshold 0 dB), or the output control, lowered
// below the ceiling (output louder than the target even at threshold 0 dB).
enum class TargetControl { threshold, output };

struct SearchChoice {
  int threshold = 0;  // code
  int output = 0;     // code of the plug-in's output control
  TargetControl control = TargetControl::threshold;
  bool reached = true;
  // The loudness of the next louder setting of that control: the threshold
  // one tenth of a dB lower, or the output control one tenth higher.
  std::optional<double> nextLufs;
  std::string note;  // why the target was not reached
};

class ThresholdSearch {
 public:
  // ceiling: the requested output ceiling (code); lowest: how far the
  // true-peak guard may take the output control (code).
  ThresholdSearch(MeasureFn measure, double target, int ceiling, int lowest);

  // The threshold whose output is the loudest at or below the target, with
  // the output control at the ceiling; loudness only. If even threshold 0 dB
  // is louder than the target, threshold 0 dB with the output control as
  // far below the ceiling as the target needs (the output scales with it),
  // and the guard's range moves down with it.
  SearchChoice chooseThreshold();

  // After the pass at `chosen` showed a true peak above the ceiling: the
  // loudest threshold and output control within both the target and the
  // ceiling, measured with true peaks, in a bounded number of passes.
  SearchChoice holdCeiling(const SearchChoice& chosen, double truePeak);

  // Forgets every measurement, as after a change to what the callback
  // measures (another chain of stages): the next choice starts afresh,
  // within the same bounds.
  void restart();

  int passes() const { return passes_; }
  // The lowest output control (code) the guard may use.
  int lowest() const { return lowest_; }

  // The lowest threshold the search may use (the largest code, 300 unless
  // set): the bound on how hard it may limit to reach the target.
  void setDeepest(int code) { deepest_ = code; }

 private:
  const PassMeasure& measure(int code);
  double loudness(int code) { return measure(code).lufs; }
  bool mayMeasure(int code) const { return cache_.count(code) || passes_ < budget_; }
  int search(double target, int& hi);
  int controlFor(int threshold);

  MeasureFn measureFn_;
  double target_;
  int ceiling_, lowest_, firstLowest_;
  std::map<int, PassMeasure> cache_;
  bool wantPeak_ = false;
  int passes_ = 0;
  int budget_;
  int deepest_ = 300;
};

}  // namespace zq
