// The tool's conversions: control values and delay as the plug-in sees them,
// the choice of output format, and the integer conversion with dither and
// clamping.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "audio.h"
#include "dither.h"
#include "host.h"

#include <unistd.h>

namespace {

// The plug-in turns a level control v into int(v * -10 + 0.5) in single
// precision. The tool hands it -code / 10; every code must come back.
TEST(Controls, EveryLevelCodeSurvivesThePluginsConversion) {
  for (int code = 0; code <= 300; ++code) {
    const float v = static_cast<float>(-code) / 10.0f;
    const float scaled = v * -10.0f;
    EXPECT_EQ(static_cast<int>(scaled + 0.5f), code);
    EXPECT_EQ(zq::levelCode(v), code);
  }
  EXPECT_EQ(zq::levelCode(-12.34f), 123);
  EXPECT_EQ(zq::levelCode(-0.45f), 5);
  EXPECT_EQ(zq::levelCode(-0.04f), 0);
}

TEST(Controls, DelayIsTheLookAheadRoundedHalfDownPlusSixWithIsp) {
  struct Row {
    int rate, frames;
  };
  for (Row r : {Row{2000, 2}, Row{22050, 28}, Row{44100, 55}, Row{48000, 60}, Row{96000, 120}, Row{192000, 240},
                Row{384000, 480}, Row{11025, 14}}) {
    EXPECT_EQ(zq::latencyFrames(r.rate, false), r.frames) << r.rate;
    EXPECT_EQ(zq::latencyFrames(r.rate, true), r.frames + 6) << r.rate;
  }
}

// ---- output format

SF_INFO inputOf(int format) {
  SF_INFO i{};
  i.format = format;
  i.channels = 2;
  i.samplerate = 48000;
  return i;
}

TEST(OutputFormat, FollowsTheInputUnlessTold) {
  struct Row {
    int input;
    const char *format, *bits;
    int dither;
    int want;
    bool wantDither;
    const char* ext;
  };
  const Row rows[] = {
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", "", -1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, true, "wav"},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "", "", -1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, false, "wav"},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "", "", 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, true, "wav"},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", "", 0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, false, "wav"},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "flac", "", -1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, "flac"},
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "flac", "", -1, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, false, "flac"},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "", "8", -1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, true, "wav"},
      {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "", "8", -1, SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, true, "wav"},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "", "float", -1, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, false, "wav"},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "ogg", "", -1, SF_FORMAT_OGG | SF_FORMAT_VORBIS, false, "ogg"},
  };
  for (const Row& r : rows) {
    zq::OutputFormat f = zq::chooseOutputFormat(zq::parseFormatRequest(r.format, r.bits, r.dither), inputOf(r.input),
                                                "in.wav", "", 2, 48000);
    EXPECT_EQ(f.format, r.want) << r.format << " " << r.bits;
    EXPECT_EQ(f.dither, r.wantDither) << r.format << " " << r.bits;
    EXPECT_EQ(f.extension, r.ext) << r.format << " " << r.bits;
  }
  // Containers that cannot hold the sample format at all are refused once,
  // when the options are read; unknown names too.
  EXPECT_THROW(zq::parseFormatRequest("mp3", "24", -1), std::invalid_argument);
  EXPECT_THROW(zq::parseFormatRequest("flac", "float", -1), std::invalid_argument);
  EXPECT_THROW(zq::parseFormatRequest("wma", "", -1), std::invalid_argument);
  EXPECT_THROW(zq::parseFormatRequest("", "12", -1), std::invalid_argument);
}

// ---- integer conversion

zq::OutputFormat pcm(int bits, bool dither) {
  zq::OutputFormat f;
  f.bits = bits;
  f.dither = dither;
  return f;
}

TEST(Quantizer, RoundsClampsAndNeverWraps) {
  // Halves round up, below zero too (-1.5 LSB to -1); NaN becomes 0 and the
  // infinities the ends of the range.
  const float lsb16 = 1.0f / 32768.0f;
  const std::vector<float> in = {0.5f,  -1.0f,         1.0f,          1.5f,          -1.5f, 0.0f,      0.99999f,
                                 1e-6f, -0.5f * lsb16, -1.5f * lsb16, -2.5f * lsb16, NAN,   HUGE_VALF, -HUGE_VALF};
  struct Row {
    int bits;
    std::vector<std::int64_t> want;
    int clamped;
  };
  const Row rows[] = {
      {16, {16384, -32768, 32767, 32767, -32768, 0, 32767, 0, 0, -1, -2, 0, 32767, -32768}, 6},
      {24, {4194304, -8388608, 8388607, 8388607, -8388608, 0, 8388524, 8, -128, -384, -640, 0, 8388607, -8388608}, 5},
      {8, {64, -128, 127, 127, -128, 0, 127, 0, 0, 0, 0, 0, 127, -128}, 6},
  };
  for (const Row& r : rows) {
    zq::Quantizer q(pcm(r.bits, false), 1);
    std::vector<std::int32_t> ints(in.size());
    std::vector<float> values(in.size());
    q.apply(in.data(), in.size(), ints.data(), values.data());
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(ints[i] >> (32 - r.bits), r.want[i]) << r.bits << " bits, sample " << in[i];
      EXPECT_EQ(ints[i] & ((1u << (32 - r.bits)) - 1), 0) << "not left-aligned";
      EXPECT_EQ(values[i], float(double(r.want[i]) / std::ldexp(1.0, r.bits - 1)));
    }
    EXPECT_EQ(q.clamped(), r.clamped) << r.bits;
  }
}

// TPDF dither of one LSB peak each way, then rounding: the error stays
// within 1.5 LSB, averages zero and has the variance 1/6 + 1/12 = 1/4 LSB^2;
// the same sequence comes again after reset.
TEST(Quantizer, DitherIsTriangularUnbiasedAndRepeatable) {
  const std::size_t n = 200000;
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) in[i] = float(0.7 * std::sin(0.001 * double(i)));
  zq::Quantizer q(pcm(16, true), 2);
  std::vector<std::int32_t> a(n), b(n);
  std::vector<float> va(n), vb(n);
  q.apply(in.data(), n / 2, a.data(), va.data());
  double worst = 0, sum = 0, sq = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = double(a[i] >> 16) - double(in[i]) * 32768.0;
    worst = std::max(worst, std::fabs(e));
    sum += e;
    sq += e * e;
  }
  EXPECT_LE(worst, 1.5);
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sq / n, 0.25, 0.01);
  q.reset();
  q.apply(in.data(), n / 2, b.data(), vb.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(q.clamped(), 0);
}

// The dither sequence is part of every written file: its first values and
// its 100000th from the output's seed, as the files have always held them.
TEST(Dither, TheSequenceFromTheSeedIsTheOneFilesHold) {
  std::uint64_t state = zq::dither::kSeed;
  std::vector<double> d(100000);
  zq::dither::fillScalar(state, d.data(), d.size());
  EXPECT_EQ(d[0], 0x1.e45b20342d1cp-5);
  EXPECT_EQ(d[1], -0x1.5ac88a029e69p-2);
  EXPECT_EQ(d[2], -0x1.3e9b73d4b2e2p-3);
  EXPECT_EQ(d[99999], 0x1.453d8bc6fdf7cp-1);
}

// Every generator the processor runs gives the scalar one's values to the
// bit and leaves the same state, from any start state, however the draws
// are split into calls (lengths that are and are not multiples of the
// vector width, continuing one another).
TEST(Dither, EveryGeneratorGivesTheScalarValuesAcrossCalls) {
  const std::vector<zq::dither::Fill> fills = zq::dither::availableFills();
  ASSERT_EQ(fills.front(), &zq::dither::fillScalar);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    ASSERT_EQ(fills.size(), 2u) << "the AVX2 generator is not offered";
  }
#endif
  // The output's seed, the ends and halves of the range, one whose first
  // draw is at state 0 (minus the increment), and a few at random.
  std::vector<std::uint64_t> starts = {
      zq::dither::kSeed,    0, ~std::uint64_t(0), std::uint64_t(1) << 63, 0x00000000ffffffffull, 0xffffffff00000000ull,
      0x61c8864680b583ebull};
  std::mt19937_64 random(22);
  for (int k = 0; k < 8; ++k) starts.push_back(random());
  const std::size_t lengths[] = {1, 3, 4, 5, 7, 8, 2, 255, 256, 257, 1, 1, 1, 1, 4096, 6, 9, 1023};
  std::size_t total = 0;
  for (std::size_t n : lengths) total += n;
  for (std::uint64_t start : starts) {
    std::uint64_t refState = start;
    std::vector<double> want(total);
    zq::dither::fillScalar(refState, want.data(), total);
    for (std::size_t f = 1; f < fills.size(); ++f) {
      std::uint64_t state = start;
      std::vector<double> got(total + 1, 99.0);  // the last one must stay untouched
      std::size_t at = 0;
      for (std::size_t n : lengths) {
        fills[f](state, got.data() + at, n);
        at += n;
      }
      EXPECT_EQ(state, refState) << "generator " << f << ", start " << start;
      EXPECT_EQ(got[total], 99.0) << "written past the end";
      for (std::size_t k = 0; k < total; ++k)
        ASSERT_EQ(got[k], want[k]) << "generator " << f << ", start " << start << ", value " << k;
    }
  }
}

// Dithered samples against the rounding written out (the floor of x + d +
// 0.5, clamped) with the sequence's values in order, the samples handed
// over in calls of odd lengths: the quantiser's blocks of dither follow on
// across calls and line up with the samples.
TEST(Quantizer, DitheredSamplesTakeTheSequenceInOrderAcrossCalls) {
  const std::size_t lengths[] = {1, 3, 257, 255, 513, 7, 1, 600};
  std::size_t total = 0;
  for (std::size_t n : lengths) total += n;
  std::vector<float> in(total);
  for (std::size_t i = 0; i < total; ++i) in[i] = float(1.05 * std::sin(0.013 * double(i)));  // clamps at the peaks
  std::uint64_t state = zq::dither::kSeed;
  std::vector<double> d(total);
  zq::dither::fillScalar(state, d.data(), total);
  for (int bits : {8, 16}) {
    const double scale = std::ldexp(1.0, bits - 1);
    zq::Quantizer q(pcm(bits, true), 1);
    std::vector<std::int32_t> ints(total);
    std::vector<float> values(total);
    std::size_t at = 0;
    for (std::size_t n : lengths) {
      q.apply(in.data() + at, n, ints.data() + at, values.data() + at);
      at += n;
    }
    std::int64_t clamped = 0;
    for (std::size_t i = 0; i < total; ++i) {
      const double t = std::floor(double(in[i]) * scale + d[i] + 0.5);
      const double want = std::min(std::max(t, -scale), scale - 1);
      clamped += want != t;
      ASSERT_EQ(ints[i] >> (32 - bits), static_cast<std::int64_t>(want)) << bits << " bits, sample " << i;
      ASSERT_EQ(values[i], float(want / scale)) << bits << " bits, sample " << i;
    }
    EXPECT_GT(clamped, 0);
    EXPECT_EQ(q.clamped(), clamped) << bits;
  }
}

}  // namespace

namespace {

// ---- the container for the name and for the length

TEST(OutputFormat, TheOutputsExtensionPicksTheContainer) {
  struct Row {
    int input;
    const char *output, *format;
    int want;
  };
  const Row rows[] = {
      {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "out.FLAC", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.aif", "", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
      {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "out.wav", "", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},  // .wav holds WAVEX
      {SF_FORMAT_RF64 | SF_FORMAT_PCM_24, "out.wav", "", SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.xyz", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // unknown: the input's
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.raw", "", SF_FORMAT_RAW | SF_FORMAT_FLOAT},    // headerless samples
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", "wavex", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.ogg", "opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
  };
  for (const Row& r : rows) {
    const zq::OutputFormat f =
        zq::chooseOutputFormat(zq::parseFormatRequest(r.format, "", -1), inputOf(r.input), "in.x", r.output, 2, 48000);
    EXPECT_EQ(f.format, r.want) << r.output << " " << r.format;
  }
  EXPECT_THROW(zq::chooseOutputFormat(zq::parseFormatRequest("wav", "", -1), inputOf(SF_FORMAT_WAV | SF_FORMAT_PCM_16),
                                      "in.wav", "out.flac", 2, 48000),
               std::invalid_argument);
  EXPECT_FALSE(zq::extensionFits("flac", "x.mp3"));
  EXPECT_TRUE(zq::extensionFits("rf64", "x.wav"));
  EXPECT_TRUE(zq::extensionFits("flac", "x.dat"));
}

// 32-bit size fields hold 4 GiB: past that (less a megabyte for the header
// chunks) WAV and WAVEX go to RF64 and AIFF and AU are refused; the rest
// have 64-bit sizes. Lengths only, no files.
TEST(OutputFormat, LongOutputsGetAContainerThatHoldsThem) {
  const std::int64_t twoHours = 7200LL * 48000;  // 2 h at 48 kHz
  struct Row {
    int format;
    std::int64_t frames;
    int channels;
    int want;  // 0: refused
  };
  const Row rows[] = {
      {SF_FORMAT_WAV | SF_FORMAT_DOUBLE, twoHours, 2, SF_FORMAT_RF64 | SF_FORMAT_DOUBLE},  // 5.5 GB
      {SF_FORMAT_WAV | SF_FORMAT_FLOAT, twoHours, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT},     // 2.8 GB
      {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, twoHours, 6, SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, (0xFFFFFFFFLL - (1 << 20)) / 4, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {SF_FORMAT_WAV | SF_FORMAT_PCM_16, (0xFFFFFFFFLL - (1 << 20)) / 4 + 1, 2, SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
      {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, twoHours * 3, 2, 0},
      {SF_FORMAT_AU | SF_FORMAT_FLOAT, twoHours, 6, 0},
      {SF_FORMAT_W64 | SF_FORMAT_DOUBLE, twoHours * 4, 6, SF_FORMAT_W64 | SF_FORMAT_DOUBLE},
      {SF_FORMAT_CAF | SF_FORMAT_DOUBLE, twoHours * 4, 6, SF_FORMAT_CAF | SF_FORMAT_DOUBLE},
      {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, twoHours * 4, 6, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
  };
  for (const Row& r : rows) {
    zq::OutputFormat f;
    f.format = r.format;
    if (r.want == 0) {
      EXPECT_THROW(zq::fitToLength(f, r.frames, r.channels), std::invalid_argument) << std::hex << r.format;
      continue;
    }
    const std::string note = zq::fitToLength(f, r.frames, r.channels);
    EXPECT_EQ(f.format, r.want) << std::hex << r.format;
    EXPECT_EQ(note.empty(), r.want == r.format) << note;
  }
}

// The header check reads back what a header announces: a WAV whose data
// size was cut (as a wrapped 32-bit size would be) announces fewer frames.
TEST(OutputFile, HeaderReadBackShowsAWrongLength) {
  std::string name = (std::filesystem::temp_directory_path() / "zentiq-header-XXXXXX").string();
  const int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  unlink(name.c_str());
  SF_INFO info{};
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  info.channels = 2;
  info.samplerate = 48000;
  SNDFILE* sf = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
  ASSERT_NE(sf, nullptr);
  std::vector<float> frames(2 * 1000, 0.25f);
  ASSERT_EQ(sf_writef_float(sf, frames.data(), 1000), 1000);
  ASSERT_EQ(sf_close(sf), 0);
  zq::HeaderCheck h = zq::readHeader(fd);
  ASSERT_TRUE(h.readable) << h.error;
  EXPECT_EQ(h.frames, 1000);
  EXPECT_EQ(h.channels, 2);
  // The data chunk's size, at byte 40 of a plain 44-byte header: 1000
  // frames of 4 bytes, wrapped down to 400.
  const std::uint32_t cut = 400;
  ASSERT_EQ(pwrite(fd, &cut, 4, 40), 4);
  h = zq::readHeader(fd);
  EXPECT_TRUE(h.readable);
  EXPECT_EQ(h.frames, 100);
  close(fd);
}

}  // namespace
