// Sound files and the level measurements of the quality comparison.
#pragma once

#include <string>

#include "material.h"

namespace zentiq::quality {

using zentiq::bench::Material;

Material readSound(const std::string& path);                  // any file libsndfile reads
void writeSound(const std::string& path, const Material& m);  // 32-bit float WAV

// The reference true peak: the largest magnitude of any channel after 16x
// oversampling by libsoxr (very high quality, linear phase, pass band to
// 0.95 of the Nyquist frequency, stop band from it), linear.
double truePeak16(const Material& m);

struct Levels {
  double truePeak16Db = 0;    // dBTP, reference meter
  double truePeakToolDb = 0;  // dBTP, the tool's own meter (tools/truepeak)
  double samplePeakDb = 0;    // dBFS
  double lufs = 0;            // integrated loudness (BS.1770, LFE left out in 5.1)
  double lra = 0;             // loudness range, LU
  double rmsDb = 0;           // mean square over all channels and the whole file, dBFS
  double crestDb = 0;         // reference true peak over RMS, dB
};
Levels measure(const Material& m);

double toDb(double linear);

}  // namespace zentiq::quality
