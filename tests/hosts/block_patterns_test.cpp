// The block patterns and buffer handling of real hosts, through the LADSPA
// callbacks of the built library: every plug-in must give the same output,
// bit for bit, as one long run call, however a host cuts the stream and
// wherever it puts its buffers.
//
// Host behaviour imitated:
//  - fixed blocks of 1, 63, 64, 1024 and 8192 frames, and sizes that vary
//    from call to call (ffmpeg's frames, a graph whose quantum changes),
//    with an occasional empty call;
//  - every port connected again before every call, to buffers at new
//    addresses (PipeWire hands out new buffers each cycle);
//  - in place: each output port connected to its channel's input buffer
//    (PulseAudio, ffmpeg);
//  - one fixed scratch buffer per port with guard samples around it
//    (applyplugin, sox): nothing outside the block may be touched.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ladspa.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Library {
  void* handle = nullptr;
  LADSPA_Descriptor_Function entry = nullptr;
  Library() {
    handle = dlopen(ZENTIQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle) entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(handle, "ladspa_descriptor"));
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

// Interleaved multichannel signal: loud tones, noise and clicks, so that the
// limiter works hard, the adaptation moves and the groups of 5.1 differ.
std::vector<float> makeSignal(int channels, size_t frames, uint32_t seed) {
  std::vector<float> x(frames * channels);
  uint32_t s = seed;
  for (int ch = 0; ch < channels; ++ch)
    for (size_t i = 0; i < frames; ++i) {
      s = s * 1664525u + 1013904223u;
      const float noise = static_cast<float>(static_cast<int32_t>(s)) * (1.0f / 2147483648.0f);
      const float tone = 0.6f * std::sin(0.01f * (ch + 1) * static_cast<float>(i));
      const bool burst = ((i / (2500 + 300 * ch)) % 3) == static_cast<size_t>(ch % 3);
      float v = tone + (burst ? 0.8f * noise : 0.05f * noise);
      if (i % (3001 + 17 * ch) == 7) v = (i & 1) ? -1.4f : 1.4f;  // above full scale
      x[i * channels + ch] = v;
    }
  return x;
}

enum class Buffers { fresh, inPlace, scratch };

struct Setting {
  const char* name;
  unsigned long index;          // descriptor index
  std::vector<float> controls;  // in port order
};

// How one host drives one instance: block sizes and buffer handling.
class Driver {
 public:
  Driver(const LADSPA_Descriptor* d, const std::vector<float>& controls, unsigned long rate)
      : d_(d), controlValues_(controls) {
    for (unsigned long p = 0; p < d->PortCount; ++p) {
      const LADSPA_PortDescriptor k = d->PortDescriptors[p];
      if (LADSPA_IS_PORT_CONTROL(k))
        controlPorts_.push_back(p);
      else if (LADSPA_IS_PORT_INPUT(k))
        inPorts_.push_back(p);
      else
        outPorts_.push_back(p);
    }
    h_ = d->instantiate(d, rate);
  }
  ~Driver() {
    if (h_) d_->cleanup(h_);
  }
  bool ok() const { return h_ != nullptr && controlPorts_.size() == controlValues_.size(); }
  int channels() const { return static_cast<int>(inPorts_.size()); }

  // Runs the whole interleaved input through the plug-in in blocks of the
  // given sizes (cycled), with the given buffer handling.
  std::vector<float> process(const std::vector<float>& in, const std::vector<size_t>& sizes, Buffers mode) {
    const int nch = channels();
    const size_t frames = in.size() / nch;
    std::vector<float> out(in.size());
    d_->activate(h_);
    // Planar copies of the whole stream; hosts with fresh buffers point the
    // ports into them at the block's position.
    std::vector<std::vector<float>> planarIn(nch, std::vector<float>(frames));
    std::vector<std::vector<float>> planarOut(nch, std::vector<float>(frames));
    for (size_t i = 0; i < frames; ++i)
      for (int ch = 0; ch < nch; ++ch) planarIn[ch][i] = in[i * nch + ch];
    size_t maxBlock = 0;
    for (size_t s : sizes) maxBlock = std::max(maxBlock, s);
    constexpr size_t kGuard = 16;
    constexpr float kCanary = -12345.678f;
    std::vector<std::vector<float>> scratchIn(nch, std::vector<float>(maxBlock + 2 * kGuard, kCanary));
    std::vector<std::vector<float>> scratchOut(nch, std::vector<float>(maxBlock + 2 * kGuard, kCanary));
    std::vector<float> controls;  // fresh addresses for every call
    size_t at = 0, call = 0;
    while (at < frames) {
      const size_t n = std::min(sizes[call++ % sizes.size()], frames - at);
      controls.assign(controlValues_.begin(), controlValues_.end());
      for (size_t c = 0; c < controlPorts_.size(); ++c) d_->connect_port(h_, controlPorts_[c], &controls[c]);
      for (int ch = 0; ch < nch; ++ch) {
        float* src = nullptr;
        float* dst = nullptr;
        switch (mode) {
          case Buffers::fresh:
            src = planarIn[ch].data() + at;
            dst = planarOut[ch].data() + at;
            break;
          case Buffers::inPlace:
            std::copy_n(planarIn[ch].data() + at, n, planarOut[ch].data() + at);
            src = dst = planarOut[ch].data() + at;
            break;
          case Buffers::scratch:
            std::fill(scratchIn[ch].begin(), scratchIn[ch].end(), kCanary);
            std::fill(scratchOut[ch].begin(), scratchOut[ch].end(), kCanary);
            src = scratchIn[ch].data() + kGuard;
            dst = scratchOut[ch].data() + kGuard;
            std::copy_n(planarIn[ch].data() + at, n, src);
            break;
        }
        d_->connect_port(h_, inPorts_[ch], src);
        d_->connect_port(h_, outPorts_[ch], dst);
      }
      d_->run(h_, n);
      if (mode == Buffers::scratch)
        for (int ch = 0; ch < nch; ++ch) {
          std::copy_n(scratchOut[ch].data() + kGuard, n, planarOut[ch].data() + at);
          for (size_t g = 0; g < kGuard; ++g) {
            EXPECT_EQ(scratchOut[ch][g], kCanary) << "written before the block, channel " << ch;
            EXPECT_EQ(scratchOut[ch][kGuard + n + g], kCanary) << "written after the block, channel " << ch;
            EXPECT_EQ(scratchIn[ch][g], kCanary) << "input written before the block, channel " << ch;
            EXPECT_EQ(scratchIn[ch][kGuard + n + g], kCanary) << "input written after the block, channel " << ch;
          }
        }
      at += n;
    }
    for (size_t i = 0; i < frames; ++i)
      for (int ch = 0; ch < nch; ++ch) out[i * nch + ch] = planarOut[ch][i];
    return out;
  }

 private:
  const LADSPA_Descriptor* d_;
  LADSPA_Handle h_ = nullptr;
  std::vector<float> controlValues_;
  std::vector<unsigned long> controlPorts_, inPorts_, outPorts_;
};

// First frame and channel where two interleaved streams differ in any bit.
std::string firstDifference(const std::vector<float>& a, const std::vector<float>& b, int nch) {
  if (a.size() != b.size()) return "lengths differ";
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
      return "frame " + std::to_string(i / nch) + " channel " + std::to_string(i % nch) + ": " + std::to_string(a[i]) +
             " vs " + std::to_string(b[i]);
  return "";
}

const Setting kSettings[] = {
    {"mono", 0, {-9.0f, -1.0f, 0.0f}},
    {"mono_isp", 0, {-4.5f, -0.3f, 1.0f}},
    {"stereo", 1, {-12.0f, -0.5f, 0.0f}},
    {"stereo_isp", 1, {-6.0f, -2.0f, 1.0f}},
    {"surround_link_all_isp", 2, {-6.0f, -1.0f, -9.0f, -1.5f, -3.0f, -2.0f, 0.0f, 1.0f}},
    {"surround_quad_center", 2, {-10.0f, -0.5f, -4.0f, -1.0f, -8.0f, -3.0f, 1.0f, 0.0f}},
    {"surround_center_to_quad", 2, {-3.0f, -0.2f, -12.0f, -0.1f, -1.0f, -6.0f, 2.0f, 0.0f}},
    {"surround_none_isp", 2, {-7.0f, -1.0f, -7.0f, -1.0f, -7.0f, -1.0f, 3.0f, 1.0f}},
};

struct Pattern {
  const char* name;
  std::vector<size_t> sizes;  // cycled
};

const Pattern kPatterns[] = {
    {"block1", {1}},
    {"block63", {63}},
    {"block64", {64}},
    {"block1024", {1024}},
    {"block8192", {8192}},
    // Varying from call to call, with odd sizes around the look-ahead,
    // an empty call and a long one.
    {"varying", {17, 1, 0, 480, 1024, 55, 60, 61, 2, 4093, 256, 7, 0, 8192, 333, 1}},
};

using Case = std::tuple<Setting, Pattern, Buffers>;

class HostBlockPatterns : public ::testing::TestWithParam<Case> {};

TEST_P(HostBlockPatterns, SameOutputAsOneBlock) {
  const auto& [setting, pattern, buffers] = GetParam();
  ASSERT_NE(library().entry, nullptr) << dlerror();
  const LADSPA_Descriptor* d = library().entry(setting.index);
  ASSERT_NE(d, nullptr);
  for (unsigned long rate : {44100ul, 96000ul}) {
    Driver once(d, setting.controls, rate), host(d, setting.controls, rate);
    ASSERT_TRUE(once.ok() && host.ok());
    const int nch = once.channels();
    // Longer than a few of the largest blocks, so that every pattern wraps
    // the look-ahead rings many times and crosses adaptation periods.
    const auto in = makeSignal(nch, 3 * 8192 + 1234, 7u + static_cast<uint32_t>(setting.index));
    const auto ref = once.process(in, {in.size() / nch}, Buffers::fresh);
    const auto out = host.process(in, pattern.sizes, buffers);
    EXPECT_EQ(firstDifference(ref, out, nch), "") << "at " << rate << " Hz";
    // The comparison means something only if the plug-in limited.
    float peakIn = 0, peakOut = 0;
    for (float v : in) peakIn = std::max(peakIn, std::fabs(v));
    for (float v : ref) peakOut = std::max(peakOut, std::fabs(v));
    EXPECT_GT(peakIn, 1.0f);
    EXPECT_LT(peakOut, 1.0f);
    EXPECT_GT(peakOut, 0.5f);
  }
}

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }
void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }
void PrintTo(Buffers b, std::ostream* os) {
  *os << (b == Buffers::fresh ? "fresh" : b == Buffers::inPlace ? "in place" : "scratch");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kBuffers[] = {"fresh", "inplace", "scratch"};
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
         kBuffers[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostBlockPatterns,
                         ::testing::Combine(::testing::ValuesIn(kSettings), ::testing::ValuesIn(kPatterns),
                                            ::testing::Values(Buffers::fresh, Buffers::inPlace, Buffers::scratch)),
                         caseName);

}  // namespace
