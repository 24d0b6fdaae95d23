// The true peak of the tool against the quality tool's 16x reference: the
// guard's ceiling holds by the reference on independent random samples,
// hard signals and programme, and analyze and process report the same true
// peak for the same samples.

#include "support.h"
#include "support/signals.h"

using namespace clitest;

namespace {

constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

struct CeilingCase {
  const char* name;
  int rate;
  std::vector<float> (*make)(int rate);  // stereo, interleaved
};

void PrintTo(const CeilingCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> randomSamples(int rate) {
  zentiq::test::Lcg g(5);
  std::vector<float> x(static_cast<std::size_t>(rate) * 2);  // a second
  for (float& v : x) v = g.symmetric();
  return x;
}

std::vector<float> hard(int rate) {
  return zentiq::test::interleave(zentiq::test::hardSignal(2, static_cast<std::size_t>(rate), 21));
}

std::vector<float> programme(int rate) { return material(2, rate, 1.0, 1.0, 7); }

class CeilingByReference : public ::testing::TestWithParam<CeilingCase> {};

// Driven 6 dB into the -1 dB ceiling with the guard on: the written file's
// true peak by the reference is at the ceiling or below (within 0.005 dB,
// the reference's own rounding), and the tool reports it held.
TEST_P(CeilingByReference, TheCeilingHolds) {
  const CeilingCase& c = GetParam();
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kFloatWav, 2, c.rate, c.make(c.rate));
  Outcome r = tool({"process", in, "-o", out, "-q", "--json", "--threshold", "-6", "--ceiling", "-1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"ceiling_held\": true"), std::string::npos) << r.out;
  EXPECT_LE(referenceTruePeakDb(readAudio(out)), -1.0 + 0.005) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CeilingByReference,
    ::testing::Values(CeilingCase{"random_44k", 44100, randomSamples}, CeilingCase{"random_48k", 48000, randomSamples},
                      CeilingCase{"random_96k", 96000, randomSamples}, CeilingCase{"hard_48k", 48000, hard},
                      CeilingCase{"programme_44k", 44100, programme}, CeilingCase{"programme_48k", 48000, programme}),
    [](const ::testing::TestParamInfo<CeilingCase>& i) { return i.param.name; });

// One meter for both commands: process's figures before and after are what
// analyze reads of its input and of the float file it wrote.
TEST(TruePeak, AnalyzeAndProcessReportTheSamePeakForTheSameSamples) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kFloatWav, 2, 48000, hard(48000));
  Outcome p = tool({"process", in, "-o", out, "-q", "--json", "--threshold", "-3"});
  ASSERT_EQ(p.code, 0) << p.err;
  const std::string before = p.out.substr(p.out.find("\"before\""));
  const std::string after = p.out.substr(p.out.find("\"after\""));
  Outcome a = tool({"analyze", "--json", in});
  Outcome b = tool({"analyze", "--json", out});
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_EQ(jsonNumber(before, "true_peak_dbtp"), jsonNumber(a.out, "true_peak_dbtp")) << p.out << a.out;
  EXPECT_EQ(jsonNumber(after, "true_peak_dbtp"), jsonNumber(b.out, "true_peak_dbtp")) << p.out << b.out;
  EXPECT_GT(jsonNumber(before, "true_peak_dbtp"), jsonNumber(after, "true_peak_dbtp"));
}

}  // namespace
