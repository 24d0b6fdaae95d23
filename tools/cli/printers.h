// What the tool prints: the per-file tables, the --json document and the
// throughput line, each made as a string from the results.
#pragma once

#include <string>
#include <vector>

#include "job.h"

namespace zq {

// printf-formatted number; "nan", "inf", "-inf" for the non-finite.
std::string num(double v, const char* format = "%.1f");
// s padded with spaces to width w, on the left (right-aligned) or the right.
std::string pad(const std::string& s, std::size_t w, bool right = true);
// A JSON string literal of any byte string: valid UTF-8 passes through,
// quotes, backslashes and control characters are escaped, and each byte that
// is not part of valid UTF-8 becomes \udcXX (XX the byte), the form that
// surrogateescape decoders turn back into the original byte.
std::string jsonString(const std::string& s);
// A JSON number, or null for the non-finite.
std::string jsonNumber(double v, const char* format = "%.3f");
const char* linkName(int link);
std::string channelsName(int channels);

// The process table of one file.
std::string processTable(const JobResult& r);
// The analyze table of all files.
std::string analyzeTable(const std::vector<JobResult>& results);
// "N of M files, ... x real time" for a run that took wall seconds.
std::string throughputLine(const std::vector<JobResult>& results, double wall);
// The album's lines after its tracks' tables.
std::string albumTable(const AlbumSummary& album, std::size_t tracks);
// The whole --json document: one record per file, the album's record with
// --album, then the summary. processed: records of process (else of analyze).
std::string jsonDocument(const std::vector<JobResult>& results, bool processed, double wall,
                         const AlbumSummary* album = nullptr);

}  // namespace zq
