// libFuzzer target: a host that does whatever the input bytes say, through the
// plug-ins' LADSPA callbacks. It picks the plug-in and any sample rate (0 and
// the largest unsigned long included), then runs a script of operations:
// activate (at any point, also never), set a control to a value of any kind
// (NaN, infinities, huge, negative, out of range, link modes past 2^31),
// connect any audio port to any buffer of a shared pool (outputs onto inputs,
// outputs onto each other), connect port indices that do not exist, and run
// blocks of any length filled with samples of any kind (NaN, infinities,
// denormals, +-1e38, alternating full scale, raw bit patterns).
//
// After every block, every buffer that an output port wrote must hold finite
// samples no larger than ceiling / (32 - 2^-18) of the ports that wrote it;
// otherwise the target aborts, and the sanitizers catch the rest.
//
// The same script runs through the LV2 callbacks when the input says so (the
// first byte picks the plug-in and the edition), with sample rates a host
// should not pass (not a number, negative, infinite) as well, and the enabled
// (bypass) input set to values of any kind too; the latency and
// gain-reduction outputs, connected or not, must then hold a delay the engine
// can have and a reduction of 0 to 30 dB after every block. Bypassed, the
// output is the delayed input, which nothing in the plug-in bounds: the
// output is checked once the switch has been on for longer than any
// crossfade (10 ms at 384 kHz, the highest rate).
//
// The LV2 maximizers (a staged chain of limiters behind drive, ceiling,
// switch, stage count and link mode) run the same script when the first
// byte says so, with the stage count set to values of any kind too; their
// output is bounded by their ceiling control as a limiter's by its output
// control.
//
// ZENTIQ_FUZZ_PLUGIN=0, 1 or 2 fixes the plug-in (mono, stereo, 5.1), 3, 4 or
// 5 the maximizer of that layout.
#include <ladspa.h>
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "harness.h"

extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);
extern "C" const LV2_Descriptor* lv2_descriptor(uint32_t index);

namespace {

using namespace robust;

// Reads the input front to back; past the end everything reads as zero.
class Bytes {
 public:
  Bytes(const uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::size_t left() const { return n_; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  uint64_t u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }
  float f32() {
    const uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

 private:
  const uint8_t* p_;
  std::size_t n_;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float controlValue(Bytes& b) {
  static constexpr float special[] = {kNaN,
                                      -kNaN,
                                      kInf,
                                      -kInf,
                                      1e30f,
                                      -1e30f,
                                      std::numeric_limits<float>::max(),
                                      -std::numeric_limits<float>::max(),
                                      2147483648.0f,
                                      -2147483648.0f,
                                      2147483520.0f,
                                      2147483904.0f,
                                      -2147483904.0f,
                                      4294967296.0f,
                                      65538.0f,
                                      65535.5f,
                                      65536.0f,
                                      3.6f,
                                      -1.6f,
                                      -1.5f,
                                      0.5f,
                                      0.4999f,
                                      -30.0f,
                                      -30.05f,
                                      -29.95f,
                                      0.0f,
                                      -0.0f,
                                      -12.34f,
                                      -0.45f,
                                      6.0f,
                                      std::numeric_limits<float>::denorm_min(),
                                      1e-38f};
  switch (b.u8() % 6) {
    case 0:
      return b.f32();  // any bit pattern
    case 1:
      return special[b.u8() % std::size(special)];
    case 2:
      return -40.0f + 50.0f * static_cast<float>(b.u16()) / 65535.0f;
    case 3:
      return static_cast<float>(static_cast<int32_t>(b.u32()));
    case 4:
      return -0.1f * static_cast<float>(b.u16() % 400);
    default:
      return static_cast<float>(b.u8() % 8) - 2.0f;
  }
}

constexpr std::size_t kMaxBlock = 4096;
constexpr int kPool = 12;
float pool[kPool][kMaxBlock];

void fillBuffer(float* buf, std::size_t n, Bytes& b) {
  static constexpr float special[] = {kNaN,
                                      kInf,
                                      -kInf,
                                      1e38f,
                                      -1e38f,
                                      std::numeric_limits<float>::max(),
                                      std::numeric_limits<float>::denorm_min(),
                                      -1e-40f,
                                      0.0f,
                                      -0.0f,
                                      1.0f,
                                      -1.0f,
                                      3.2e35f,
                                      1e30f};
  switch (b.u8() % 8) {
    case 0:
      std::memset(buf, 0, n * sizeof(float));
      break;
    case 1: {
      const float v = b.f32();
      for (std::size_t i = 0; i < n; ++i) buf[i] = v;
      break;
    }
    case 2: {  // raw samples from the input, repeated
      float pattern[64];
      const std::size_t m = 1 + b.u8() % 64;
      for (std::size_t k = 0; k < m; ++k) pattern[k] = b.f32();
      for (std::size_t i = 0; i < n; ++i) buf[i] = pattern[i % m];
      break;
    }
    case 3: {  // alternating +-a
      const float a = b.u8() % 2 ? 1.0f : b.f32();
      for (std::size_t i = 0; i < n; ++i) buf[i] = i % 2 ? -a : a;
      break;
    }
    case 4: {  // special values, in an order and density the input chooses
      const unsigned stride = 1 + b.u8() % 16, start = b.u8();
      for (std::size_t i = 0; i < n; ++i)
        buf[i] = i % stride == 0 ? special[(start + i / stride) % std::size(special)] : 0.25f;
      break;
    }
    case 5: {  // impulses in silence
      std::memset(buf, 0, n * sizeof(float));
      const float a = b.u8() % 2 ? 1.0f : b.f32();
      const unsigned count = b.u8() % 8;
      for (unsigned k = 0; k < count && n > 0; ++k) buf[b.u16() % n] = a;
      break;
    }
    case 6: {  // noise of a chosen amplitude
      Rng rng(b.u32());
      const float a = b.f32();
      for (std::size_t i = 0; i < n; ++i) buf[i] = a * static_cast<float>(rng.uniform(-1.0, 1.0));
      break;
    }
    default: {  // full-scale square of a chosen period
      const unsigned period = 1 + b.u16() % 2048;
      for (std::size_t i = 0; i < n; ++i) buf[i] = (i / period) % 2 ? -1.0f : 1.0f;
      break;
    }
  }
}

unsigned long sampleRate(Bytes& b) {
  static constexpr unsigned long rates[] = {0,
                                            1,
                                            9,
                                            10,
                                            1999,
                                            2000,
                                            2001,
                                            8000,
                                            22050,
                                            44100,
                                            48000,
                                            96000,
                                            192000,
                                            384000,
                                            384001,
                                            1000000,
                                            std::numeric_limits<unsigned long>::max()};
  const uint8_t sel = b.u8();
  if (sel % 4 == 0) return static_cast<unsigned long>(b.u64());
  return rates[sel % std::size(rates)];
}

// The rates an LV2 host might pass: any of the above, or worse.
double lv2SampleRate(Bytes& b) {
  static constexpr double odd[] = {kNaN, -kInf, kInf, -1.0, -48000.0, 0.4, 1999.5, 44100.5, 1e300};
  const uint8_t sel = b.u8();
  if (sel % 3 == 0) return odd[sel / 3 % std::size(odd)];
  return static_cast<double>(sampleRate(b));
}

// One instance, through the LADSPA or the LV2 callbacks.
struct Instance {
  const LADSPA_Descriptor* ladspa = nullptr;
  const LV2_Descriptor* lv2 = nullptr;
  void* h = nullptr;
  void connect(unsigned long port, float* data) {
    if (lv2)
      lv2->connect_port(h, static_cast<uint32_t>(port), data);
    else
      ladspa->connect_port(h, port, data);
  }
  void activate() { lv2 ? lv2->activate(h) : ladspa->activate(h); }
  void run(std::size_t n) { lv2 ? lv2->run(h, static_cast<uint32_t>(n)) : ladspa->run(h, n); }
  void cleanup() { lv2 ? lv2->cleanup(h) : ladspa->cleanup(h); }
};

[[noreturn]] void fault(const char* what, int buffer, std::size_t frame, float value, double bound) {
  std::fprintf(stderr, "FAULT: %s: buffer %d frame %zu value %.9g (%a) bound %.9g, %.9g of the bound\n", what, buffer,
               frame, value, value, bound, std::fabs(value) / bound);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  const uint8_t first = b.u8();
  unsigned plugin = first % 3 + (first / 6 % 2 ? 3 : 0);
  if (const char* fixed = std::getenv("ZENTIQ_FUZZ_PLUGIN")) plugin = static_cast<unsigned>(std::atoi(fixed)) % 6;
  const bool maximizer = plugin >= 3;
  const bool lv2 = maximizer || first / 3 % 2 != 0;
  const Layout& layout = maximizer ? *kMaximizerLayouts[plugin - 3] : *kLayouts[plugin];
  Instance d;
  if (lv2) {
    static const LV2_Feature* const noFeatures[] = {nullptr};
    d.lv2 = lv2_descriptor(static_cast<uint32_t>(layout.index));
    d.h = d.lv2->instantiate(d.lv2, lv2SampleRate(b), "", noFeatures);
  } else {
    d.ladspa = ladspa_descriptor(layout.index);
    if (!d.ladspa) return 0;
    d.h = d.ladspa->instantiate(d.ladspa, sampleRate(b));
  }
  if (!d.h) return 0;

  // The LV2 meters: to the host's values, or (as the input says) to null.
  float latency = -1.0f, reduction[3] = {-1.0f, -1.0f, -1.0f};
  // The LV2 bypass switch, and the frames run since it was last seen on.
  constexpr std::size_t kLongestFade = 3840;
  float enabled = 1.0f;
  std::size_t framesOn = 0;
  bool fresh = true;  // the first run after activate switches at once
  if (lv2) {
    const uint8_t meters = b.u8();
    d.connect(layout.portCount, meters & 1 ? nullptr : &latency);
    for (int g = 0; g < layout.groups; ++g)
      d.connect(layout.portCount + 1 + g, meters & (2 << g) ? nullptr : &reduction[g]);
    d.connect(layout.portCount + 1 + layout.groups, &enabled);
  }

  // Every port connected before the first run, as LADSPA requires.
  float controls[8] = {};
  int bufferOf[20];
  std::memset(bufferOf, -1, sizeof bufferOf);
  for (int g = 0; g < layout.groups; ++g) {
    d.connect(layout.threshPort[g], &controls[layout.threshPort[g]]);
    d.connect(layout.ceilPort[g], &controls[layout.ceilPort[g]]);
  }
  d.connect(layout.ispPort, &controls[layout.ispPort]);
  if (layout.stagesPort >= 0) {
    controls[layout.stagesPort] = 3.0f;
    d.connect(layout.stagesPort, &controls[layout.stagesPort]);
  }
  if (layout.linkPort >= 0) {
    controls[layout.linkPort] = 1.0f;
    d.connect(layout.linkPort, &controls[layout.linkPort]);
  }
  auto connect = [&](int port, int buffer) {
    bufferOf[port] = buffer;
    d.connect(static_cast<unsigned long>(port), pool[buffer]);
  };
  for (int ch = 0; ch < layout.channels; ++ch) {
    connect(layout.audioIn[ch], 2 * ch);
    connect(layout.audioOut[ch], 2 * ch + 1);
  }
  if (b.u8() % 4 != 0) d.activate();

  float stray = 0.0f;
  for (int op = 0; op < 256 && !b.empty(); ++op) {
    switch (b.u8() % 8) {
      case 0:
        d.activate();
        fresh = true;
        break;
      case 1:
      case 2: {
        // Any control port; the level ports are most of them.
        const int controlsCount = layout.groups * 2 + 1 + (layout.linkPort >= 0) + lv2 + (layout.stagesPort >= 0);
        const int k = b.u8() % controlsCount;
        if (layout.stagesPort >= 0 && k == controlsCount - 2) {
          controls[layout.stagesPort] = controlValue(b);
          break;
        }
        if (lv2 && k == controlsCount - 1) {
          enabled = controlValue(b);
          break;
        }
        int port;
        if (k < layout.groups)
          port = layout.threshPort[k];
        else if (k < 2 * layout.groups)
          port = layout.ceilPort[k - layout.groups];
        else if (k == 2 * layout.groups)
          port = layout.ispPort;
        else
          port = layout.linkPort;
        controls[port] = controlValue(b);
        break;
      }
      case 3: {
        const int ch = b.u8() % layout.channels;
        const int port = b.u8() % 2 ? layout.audioOut[ch] : layout.audioIn[ch];
        connect(port, b.u8() % kPool);
        break;
      }
      case 4:
        // A port the plug-in does not have: must be ignored.
        d.connect(layout.portCount + (lv2 ? 2 + layout.groups : 0) + b.u32() % 100000u, &stray);
        break;
      default: {
        const std::size_t n = b.u8() % 4 == 0 ? b.u8() % 4 : b.u16() % (kMaxBlock + 1);
        for (int k = 0; k < kPool; ++k) fillBuffer(pool[k], n, b);
        double bound[kPool] = {};
        bool written[kPool] = {};
        for (int ch = 0; ch < layout.channels; ++ch) {
          const int buf = bufferOf[layout.audioOut[ch]];
          const double limit = outputBound(controls[layout.ceilPort[layout.group[ch]]]);
          if (!written[buf] || limit > bound[buf]) bound[buf] = limit;
          written[buf] = true;
        }
        const bool on = !lv2 || !(enabled < 0.5f);
        if (!on) framesOn = 0;
        if (on && fresh) framesOn = kLongestFade;
        const bool limited = framesOn >= kLongestFade;
        d.run(n);
        fresh = false;
        if (on) framesOn += n;
        for (int k = 0; k < kPool; ++k) {
          if (!written[k] || !limited) continue;
          for (std::size_t i = 0; i < n; ++i) {
            const float v = pool[k][i];
            if (!std::isfinite(v)) fault("non-finite output", k, i, v, bound[k]);
            if (std::fabs(v) > bound[k]) fault("output above the ceiling", k, i, v, bound[k]);
          }
        }
        const float longest = maximizer ? 4 * 486.0f : 486.0f;
        if (lv2 && latency != -1.0f && !(latency >= 2.0f && latency <= longest && latency == std::floor(latency)))
          fault("latency no delay of the engine", -1, 0, latency, longest);
        for (int g = 0; g < layout.groups; ++g)
          if (lv2 && reduction[g] != -1.0f && !(reduction[g] >= 0.0f && reduction[g] <= 30.0f))
            fault("gain reduction out of range", -1, 0, reduction[g], 30.0);
        break;
      }
    }
  }
  d.cleanup();
  return 0;
}
