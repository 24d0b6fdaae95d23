/*
 * Measures a processed signal, alone or against its input, and reports ratios in dB. Times in
 * seconds become clamped sample positions, and the tone measurements work on the sum of the
 * channels. The two comparisons that take a delay expect it in samples, as delayOf returns it, and
 * read the output that much later than the input.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

namespace zentiq::quality {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A sum, not an average: the callers take level ratios, so the scale drops out.
std::vector<double> mono(const Material& m) {
  std::vector<double> x(m.frames, 0.0);
  for (const auto& c : m.channel)
    for (std::size_t i = 0; i < m.frames; ++i) x[i] += c[i];
  return x;
}

std::size_t at(const Material& m, double s) {
  return std::min(m.frames, static_cast<std::size_t>(std::max(0.0, s) * m.rate));
}

// Moving average of `n` samples, centred (shorter at the ends).
std::vector<double> smooth(const std::vector<double>& x, std::size_t n) {
  // Prefix sums make the cost independent of n, which must be at least 1.
  std::vector<double> prefix(x.size() + 1, 0.0), y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) prefix[i + 1] = prefix[i] + x[i];
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Near the start the window keeps its n samples but sits off centre; near the end it shrinks.
    // With 10 samples and n = 4, i = 9 averages samples 7 to 9 and divides by 3.
    const std::size_t a = i >= n / 2 ? i - n / 2 : 0, b = std::min(x.size(), a + n);
    y[i] = (prefix[b] - prefix[a]) / double(b - a);
  }
  return y;
}

}  // namespace

double steadyDistortionDb(const Material& out, const std::vector<double>& tonesHz, double settleS, double windowS) {
  const std::vector<double> x = mono(out);
  const std::size_t a = at(out, settleS), n = static_cast<std::size_t>(windowS * out.rate);
  if (a + n > x.size()) throw std::runtime_error("steady signal shorter than settle plus window");
  std::vector<double> v(n);
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * kPi * double(i) / double(n);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    v[i] = x[a + i] * w;
    total += v[i] * v[i];
  }
  // Parseval: sum |v|^2 = (1/n) sum over all n bins |V_k|^2; a real line's
  // energy sits in bins +k and -k, so one side counts twice.
  auto binEnergy = [&](long k) {
    // One DFT bin by direct summation, enough as only bins near the tones are needed. The rotating
    // factor w is recomputed every 4096 samples so that rounding errors do not build up.
    std::complex<double> s = 0, step = std::polar(1.0, -2.0 * kPi * double(k) / double(n)), w = 1;
    for (std::size_t i = 0; i < n; ++i) {
      s += v[i] * w;
      w *= step;
      if ((i & 4095) == 4095) w = std::polar(1.0, -2.0 * kPi * double(k) * double(i + 1) / double(n));
    }
    return std::norm(s) / double(n) * (k == 0 ? 1.0 : 2.0);
  };
  std::vector<long> bins;
  for (long k = 0; k <= 8; ++k) bins.push_back(k);
  for (double hz : tonesHz) {
    // Bins are 1/windowS Hz apart: 1000 Hz over 0.5 s is bin 500, taking 492 to 508. Bins up to 8
    // stay with DC.
    const long c = std::lround(hz * windowS);
    for (long k = c - 8; k <= c + 8; ++k)
      if (k > 8) bins.push_back(k);
  }
  // Close tones share bins; a bin counted twice would be subtracted twice from the total.
  std::sort(bins.begin(), bins.end());
  bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
  double lines = 0, dc = 0;
  for (long k : bins) (k <= 8 ? dc : lines) += binEnergy(k);
  // DC leaves the remainder without joining the lines, so an offset counts on neither side. The
  // floor keeps the logarithm finite when rounding brings the difference to zero or below.
  const double rest = std::max(total - lines - dc, 1e-30 * total);
  return 10.0 * std::log10(rest / lines);
}

Pumping pumping(const Material& out, double toneHz, double refFromS, double refToS, double fromS) {
  const std::vector<double> x = mono(out);
  std::vector<double> re(x.size()), im(x.size());
  // Multiplying by cosine and minus sine shifts the tone to 0 Hz, where the averages keep it and
  // weaken the rest. The squared sum then gives its level whatever its phase; the constant factor
  // cancels against the reference.
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double ph = 2.0 * kPi * toneHz * double(i) / out.rate;
    re[i] = x[i] * std::cos(ph);
    im[i] = -x[i] * std::sin(ph);
  }
  const std::size_t box = static_cast<std::size_t>(0.010 * out.rate);
  for (int pass = 0; pass < 3; ++pass) {
    re = smooth(re, box);
    im = smooth(im, box);
  }
  std::vector<double> levelDb(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) levelDb[i] = 10.0 * std::log10(re[i] * re[i] + im[i] * im[i] + 1e-30);
  double ref = 0;
  const std::size_t r0 = at(out, refFromS), r1 = at(out, refToS), f = at(out, fromS);
  if (r1 <= r0 || f >= x.size()) throw std::runtime_error("pumping windows outside the signal");
  for (std::size_t i = r0; i < r1; ++i) ref += levelDb[i];
  ref /= double(r1 - r0);
  Pumping p;
  double sum = 0, lowest = std::numeric_limits<double>::infinity();
  const std::size_t end = x.size() - box * 2;  // the averages run short at the very end
  for (std::size_t i = f; i < end; ++i) {
    // Positive when the tone is below its reference: -15 dB against -12 dB adds 3.
    sum += ref - levelDb[i];
    lowest = std::min(lowest, levelDb[i]);
  }
  p.meanLossDb = sum / double(end - f);
  p.depthDb = ref - lowest;
  return p;
}

std::size_t delayOf(const Material& in, const Material& out, double fromS, double toS, std::size_t maxLag) {
  const auto& x = in.channel[0];
  const auto& y = out.channel[0];
  // Ending maxLag before the output's end keeps y[i + lag] in range at every lag, and all lags sum
  // over the same input samples.
  const std::size_t a = at(in, fromS), b = std::min(at(in, toS), y.size() > maxLag ? y.size() - maxLag : 0);
  std::size_t best = 0;
  double bestC = -std::numeric_limits<double>::infinity();
  for (std::size_t lag = 0; lag <= maxLag; ++lag) {
    double c = 0;
    for (std::size_t i = a; i < b; ++i) c += double(x[i]) * y[i + lag];
    // The strict comparison keeps the smallest lag on a tie.
    if (c > bestC) {
      bestC = c;
      best = lag;
    }
  }
  return best;
}

double transientDropDb(const Material& in, const Material& out, std::size_t delay, const std::vector<double>& onsetsS) {
  auto prominence = [](const Material& m, std::size_t onset) {
    const std::size_t hit = static_cast<std::size_t>(0.030 * m.rate), bed = static_cast<std::size_t>(0.200 * m.rate),
                      gap = static_cast<std::size_t>(0.005 * m.rate);
    // At 48000 Hz the onset needs 9600 + 240 samples before it and 1440 from it on.
    if (onset < bed + gap || onset + hit > m.frames) throw std::runtime_error("hit too close to the signal's ends");
    double peak = 0, sq = 0;
    for (const auto& c : m.channel) {
      for (std::size_t i = onset; i < onset + hit; ++i) peak = std::max(peak, double(std::fabs(c[i])));
      for (std::size_t i = onset - gap - bed; i < onset - gap; ++i) sq += double(c[i]) * c[i];
    }
    // The peak is the largest in any channel, while the RMS pools the samples of all channels.
    const double rms = std::sqrt(sq / double(bed * m.channel.size()));
    return 20.0 * std::log10(peak / rms);
  };
  double sum = 0;
  for (double t : onsetsS) {
    const std::size_t onset = static_cast<std::size_t>(std::lround(t * in.rate));
    sum += prominence(in, onset) - prominence(out, onset + delay);
  }
  return sum / double(onsetsS.size());
}

std::vector<double> gainTrace(const Material& in, const Material& out, std::size_t delay, double fromS, double toS,
                              double stepS) {
  const std::size_t step = static_cast<std::size_t>(stepS * in.rate);
  std::vector<double> g;
  // Only whole steps count, and the second condition keeps the delayed reads inside the output. A
  // step must be at least one sample for the loop to advance.
  for (std::size_t a = at(in, fromS); a + step <= at(in, toS) && a + step + delay <= out.frames; a += step) {
    double sx = 0, sy = 0;
    for (std::size_t c = 0; c < in.channel.size() && c < out.channel.size(); ++c)
      for (std::size_t i = a; i < a + step; ++i) {
        sx += double(in.channel[c][i]) * in.channel[c][i];
        sy += double(out.channel[c][i + delay]) * out.channel[c][i + delay];
      }
    // Both sums cover equally many samples, so their ratio is the squared RMS ratio. Silence on
    // both sides gives 0 dB.
    g.push_back(10.0 * std::log10((sy + 1e-30) / (sx + 1e-30)));
  }
  return g;
}

}  // namespace zentiq::quality
