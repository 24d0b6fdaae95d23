/*
 * Takes what a sound file holds besides its samples off one libsndfile handle and puts it on
 * another. readMetadata fills a Metadata with the parts the library hands over, then searches the
 * library's log for parts it passed by. rescale moves the sample positions when the rate changes,
 * and has to run before writeMetadata, which sets the parts on the output handle. A refused part
 * is not an error: it stays unset when reading and becomes a note when writing. Notes made while
 * reading travel in the Metadata and end up in writeMetadata's list.
 */
#include "metadata.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace zq {

// Room for the variable-length text at the end of the two chunks; longer
// text is cut by libsndfile to this size.
constexpr int kChunkText = 16384;

// The libsndfile macro yields a struct without a name, which a header cannot declare ahead; this
// wrapper gives it one. Its layout matches SF_BROADCAST_INFO up to the coding history, so offsets
// taken from that type hold here too.
struct Metadata::Bext {
  SF_BROADCAST_INFO_VAR(kChunkText) info;
};
struct Metadata::Cart {
  SF_CART_INFO_VAR(kChunkText) info;
};

// These are defined here and not in the header because the unique_ptr members need Bext and Cart
// complete to delete them.
Metadata::Metadata() = default;
Metadata::~Metadata() = default;
Metadata::Metadata(Metadata&&) noexcept = default;
Metadata& Metadata::operator=(Metadata&&) noexcept = default;

// Counts only what can be carried: lost and unread do not matter here, so a file with nothing but
// an iXML chunk is still empty, though writeMetadata has a note for it.
bool Metadata::empty() const {
  for (const auto& s : strings)
    if (!s.empty()) return false;
  return !bext && !cart && cues.empty() && !instrument;
}

namespace {

// Rounds to the nearest sample, halves upward: 1001 at 48000/44100 is 1089.52 and becomes 1090.
std::uint64_t scaled(std::uint64_t position, double ratio) {
  return static_cast<std::uint64_t>(std::llround(double(position) * ratio));
}

// Chunks that libsndfile lists in its log when it reads past them.
constexpr const char* kUncarried[] = {"iXML", "axml", "_PMX"};

// libsndfile reads a bext chunk of up to this many bytes and adds a line of
// its own to the coding history it writes ("A=PCM,F=48000,W=24,M=stereo,
// T=libsndfile-1.2.0"); a longer history is cut so that the output's chunk
// stays readable.
constexpr unsigned kBextReadable = 10240;
constexpr unsigned kBextOwnLine = 128;
// The limit is on the whole chunk, so the fixed fields before the history and the library's own
// line are taken off first.
constexpr unsigned kHistoryKept = kBextReadable - offsetof(SF_BROADCAST_INFO, coding_history) - kBextOwnLine;

// The name of a RIFF INFO text, for the notes.
std::string infoName(const std::string& id) {
  static const char* const kNames[][2] = {{"INAM", "title"},     {"IART", "artist"},   {"ICMT", "comment"},
                                          {"ICOP", "copyright"}, {"ISFT", "software"}, {"ICRD", "date"},
                                          {"IPRD", "album"},     {"IGNR", "genre"},    {"ITRK", "track number"}};
  for (const auto& n : kNames)
    if (id == n[0]) return std::string(n[1]) + " (" + id + ")";
  return id;
}

// What libsndfile's log says it read past: a bext chunk over its size, an
// INFO text too big (the texts after it go with it), cue points too many.
std::vector<std::string> unreadParts(const std::string& log) {
  // Depends on the wording of libsndfile's log: a line that no longer matches its pattern gives no
  // note, and nothing fails.
  std::vector<std::string> notes;
  std::istringstream lines(log);
  bool inCue = false, denied = false;
  for (std::string l; std::getline(lines, l);) {
    unsigned long long n = 0, limit = 0;
    // %4c stores four characters and no terminator; the fifth, zeroed byte ends the string.
    char id[5] = {0};
    if (std::sscanf(l.c_str(), "bext : %llu (should be < %llu)", &n, &limit) == 2)
      notes.push_back("the input's bext chunk (" + std::to_string(n) + " bytes) is larger than libsndfile reads (" +
                      std::to_string(limit) + "); it is not carried, nor its time reference and coding history");
    else if (std::sscanf(l.c_str(), " *** %4c : %llu", id, &n) == 2 && l.find("(too big)") != std::string::npos)
      notes.push_back("the input's INFO text " + infoName(id) + " (" + std::to_string(n) +
                      " bytes) is larger than libsndfile reads; it is not carried, nor the INFO texts after it");
    else if (inCue && std::sscanf(l.c_str(), " Count : %llu", &n) == 1 && l.find("(skipping)") != std::string::npos)
      notes.push_back("the input's " + std::to_string(n) +
                      " cue points are more than libsndfile reads; none of them is carried");
    else if (std::sscanf(l.c_str(), "Request for header allocation of %llu denied", &n) == 1)
      denied = true;
    // A bare "Count" line could belong to another chunk, so it is believed only under a "cue "
    // heading. Indented and empty lines keep the state, while a line starting in the first column
    // ends it.
    if (l.rfind("cue ", 0) == 0)
      inCue = true;
    else if (!l.empty() && l[0] != ' ')
      inCue = false;
  }
  // The general note is a fallback for when no line above named the part.
  if (denied && notes.empty())
    notes.push_back("part of the input's metadata is larger than libsndfile reads; it is not carried");
  return notes;
}

}  // namespace

void Metadata::rescale(double ratio) {
  for (auto& c : cues) {
    c.position = static_cast<std::uint32_t>(scaled(c.position, ratio));
    c.sample_offset = static_cast<std::uint32_t>(scaled(c.sample_offset, ratio));
  }
  // The loops array has 16 entries; the second bound keeps a larger loop_count from running past
  // it.
  if (instrument)
    for (int i = 0; i < instrument->loop_count && i < 16; ++i) {
      instrument->loops[i].start = static_cast<unsigned>(scaled(instrument->loops[i].start, ratio));
      instrument->loops[i].end = static_cast<unsigned>(scaled(instrument->loops[i].end, ratio));
    }
  // The time reference is one 64-bit sample count kept in two 32-bit halves, so it is joined
  // before scaling and split after. With high 1 and low 0 it is 4294967296; a ratio of 0.5 gives
  // high 0 and low 2147483648.
  if (bext) {
    const std::uint64_t t =
        (std::uint64_t(bext->info.time_reference_high) << 32) | std::uint64_t(bext->info.time_reference_low);
    const std::uint64_t s = scaled(t, ratio);
    bext->info.time_reference_low = static_cast<std::uint32_t>(s);
    bext->info.time_reference_high = static_cast<std::uint32_t>(s >> 32);
  }
}

Metadata readMetadata(SNDFILE* sf) {
  Metadata m;
  // sf_get_string returns null for a missing tag, which leaves the string empty.
  for (int t = SF_STR_FIRST; t <= SF_STR_LAST; ++t)
    if (const char* s = sf_get_string(sf, t)) m.strings[t] = s;
  // Read into a fresh buffer that is handed to m only on success, so a non-null pointer means the
  // file had the chunk. Cart and instrument follow the same pattern.
  auto bext = std::make_unique<Metadata::Bext>();
  if (sf_command(sf, SFC_GET_BROADCAST_INFO, &bext->info, sizeof bext->info) == SF_TRUE) m.bext = std::move(bext);
  auto cart = std::make_unique<Metadata::Cart>();
  if (sf_command(sf, SFC_GET_CART_INFO, &cart->info, sizeof cart->info) == SF_TRUE) m.cart = std::move(cart);
  std::uint32_t count = 0;
  if (sf_command(sf, SFC_GET_CUE_COUNT, &count, sizeof count) == SF_TRUE && count > 0) {
    // SF_CUES_VAR(count): the count, then the points.
    std::vector<std::uint32_t> buf(1 + (count * sizeof(SF_CUE_POINT) + 3) / 4);
    // The buffer is in 32-bit words, one for the count and the points rounded up to whole words.
    // Two points of 280 bytes take 1 + 140 words, 564 bytes in all.
    if (sf_command(sf, SFC_GET_CUE, buf.data(), int(buf.size() * 4)) == SF_TRUE) {
      // The smaller of the two counts keeps the copy below inside the buffer.
      m.cues.resize(std::min<std::uint32_t>(buf[0], count));
      std::memcpy(m.cues.data(), buf.data() + 1, m.cues.size() * sizeof(SF_CUE_POINT));
    }
  }
  auto inst = std::make_unique<SF_INSTRUMENT>();
  if (sf_command(sf, SFC_GET_INSTRUMENT, inst.get(), sizeof *inst) == SF_TRUE) m.instrument = std::move(inst);
  std::string log(1 << 16, '\0');
  sf_command(sf, SFC_GET_LOG_INFO, log.data(), int(log.size()));
  // Cut at the first NUL, or the unused rest of the 64 KiB would be parsed as text.
  log.resize(std::strlen(log.c_str()));
  m.unread = unreadParts(log);
  std::istringstream lines(log);
  // The character after the four-letter name must be a space or a colon, so a longer word that
  // merely begins with it does not count as the chunk.
  for (std::string l; std::getline(lines, l);)
    for (const char* chunk : kUncarried)
      if (l.rfind(chunk, 0) == 0 && l.size() > 4 && (l[4] == ' ' || l[4] == ':')) m.lost.push_back(chunk);
  return m;
}

std::vector<std::string> writeMetadata(SNDFILE* sf, const Metadata& m) {
  std::vector<std::string> notes;
  bool tagsLost = false;
  // A failed tag does not stop the others, and however many fail there is one note.
  for (int t = SF_STR_FIRST; t <= SF_STR_LAST; ++t)
    if (!m.strings[t].empty() && sf_set_string(sf, t, m.strings[t].c_str()) != 0) tagsLost = true;
  if (tagsLost) notes.push_back("text tags not carried: the output's container cannot hold them");
  // libsndfile takes these chunks at their exact size, text included.
  if (m.bext) {
    // Two limits apply: the text that Bext has room for, then what stays readable in the output. A
    // history of 12000 bytes passes the first and is cut to kHistoryKept by the second.
    const unsigned history = std::min<unsigned>(m.bext->info.coding_history_size, kChunkText);
    const unsigned kept = std::min(history, kHistoryKept);
    // m is const and may be written again, so the shortened size goes into a copy.
    auto bext = std::make_unique<Metadata::Bext>(*m.bext);
    bext->info.coding_history_size = kept;
    const bool set = sf_command(sf, SFC_SET_BROADCAST_INFO, &bext->info,
                                int(offsetof(SF_BROADCAST_INFO, coding_history) + kept)) == SF_TRUE;
    if (!set)
      notes.push_back("bext chunk not carried: the output's container cannot hold it");
    else if (kept < history)
      notes.push_back("the bext coding history is cut from " + std::to_string(history) + " to " + std::to_string(kept) +
                      " bytes, so that the output's bext chunk stays within the " + std::to_string(kBextReadable) +
                      " bytes libsndfile reads");
  }
  // The size is clamped to the room in Cart, so that the library is never told to read beyond the
  // struct.
  if (m.cart && sf_command(sf, SFC_SET_CART_INFO, &m.cart->info,
                           int(offsetof(SF_CART_INFO, tag_text) +
                               std::min<unsigned>(m.cart->info.tag_text_size, kChunkText))) != SF_TRUE)
    notes.push_back("cart chunk not carried: the output's container cannot hold it");
  if (!m.cues.empty()) {
    // The same layout as in readMetadata: the count in the first word, the points behind it.
    std::vector<std::uint32_t> buf(1 + (m.cues.size() * sizeof(SF_CUE_POINT) + 3) / 4);
    buf[0] = static_cast<std::uint32_t>(m.cues.size());
    std::memcpy(buf.data() + 1, m.cues.data(), m.cues.size() * sizeof(SF_CUE_POINT));
    if (sf_command(sf, SFC_SET_CUE, buf.data(), int(buf.size() * 4)) != SF_TRUE)
      notes.push_back("cue points not carried: the output's container cannot hold them");
  }
  if (m.instrument && sf_command(sf, SFC_SET_INSTRUMENT, m.instrument.get(), sizeof *m.instrument) != SF_TRUE)
    notes.push_back("instrument and loop data not carried: the output's container cannot hold them");
  // These notes do not depend on the output's container: the parts were already left behind when
  // the input was read.
  for (const auto& c : m.lost)
    notes.push_back("the input's " + c + " chunk is not carried (libsndfile cannot write it)");
  notes.insert(notes.end(), m.unread.begin(), m.unread.end());
  return notes;
}

}  // namespace zq
