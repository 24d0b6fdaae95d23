// What a sound file carries besides its samples, as libsndfile reads and
// writes it: the text tags (title, artist, album and the rest: Vorbis
// comments in FLAC and Ogg, INFO or ID3 in the others), the broadcast
// extension (bext) and cart chunks of BWF files, cue points, and the
// instrument chunk with its loops. The output has the input's length and
// alignment, so sample positions carry over as they are; only a change of
// rate scales them.
#pragma once

#include <sndfile.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace zq {

struct Metadata {
  Metadata();
  ~Metadata();
  Metadata(Metadata&&) noexcept;
  Metadata& operator=(Metadata&&) noexcept;

  // Indexed by SF_STR_TITLE .. SF_STR_GENRE; empty where the file has none.
  std::array<std::string, SF_STR_LAST + 1> strings;
  struct Bext;
  struct Cart;
  std::unique_ptr<Bext> bext;  // null where the file has none
  std::unique_ptr<Cart> cart;
  std::vector<SF_CUE_POINT> cues;
  std::unique_ptr<SF_INSTRUMENT> instrument;
  // Chunks the file holds that libsndfile cannot write again ("iXML").
  std::vector<std::string> lost;
  // What the file holds that libsndfile did not read (a chunk or a text
  // larger than it takes), each said in a note.
  std::vector<std::string> unread;

  bool empty() const;
  // Moves every sample position by the ratio of rates (for a resampled output).
  void rescale(double ratio);
};

Metadata readMetadata(SNDFILE* sf);

// Sets what the output's container can hold, before any sample is written;
// returns a note for each part it cannot hold.
std::vector<std::string> writeMetadata(SNDFILE* sf, const Metadata& m);

}  // namespace zq
