// zentiq-material: writes the host benchmark's programme material (the first
// `channels` of its six channels) as raw interleaved 32-bit floats, so that
// a benchmark of another front end (bench/python_bench.py) runs on the very
// samples zentiq-bench runs on.
//
//   zentiq-material RATE SECONDS CHANNELS FILE
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "material.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zentiq-material RATE SECONDS CHANNELS FILE\n");
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const double seconds = std::atof(argv[2]);
  const int channels = std::atoi(argv[3]);
  if (!(rate > 0) || !(seconds > 0) || channels < 1 || channels > zentiq::bench::kMaterialChannels) {
    std::fprintf(stderr, "zentiq-material: bad rate, length or channel count\n");
    return 2;
  }
  const zentiq::bench::Material m = zentiq::bench::programme(rate, seconds);
  std::FILE* f = std::fopen(argv[4], "wb");
  if (!f) {
    std::perror(argv[4]);
    return 1;
  }
  std::vector<float> frame(static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < m.frames; ++i) {
    for (int c = 0; c < channels; ++c) frame[static_cast<std::size_t>(c)] = m.channel[static_cast<std::size_t>(c)][i];
    if (std::fwrite(frame.data(), sizeof(float), frame.size(), f) != frame.size()) {
      std::perror(argv[4]);
      std::fclose(f);
      return 1;
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
