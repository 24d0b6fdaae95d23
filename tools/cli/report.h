// The report of a run as JSON: one record per file, the album's record in
// album mode, and the summary of the run; docs/report.md lists every field.
// The records are nlohmann::ordered_json values, so that a front end may hand
// them on (the Python module returns them as dicts) or print them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "job.h"

namespace zq {

using Json = nlohmann::ordered_json;

// The record of one file; processed: a process record (else analyze).
// Strings hold the bytes of the file names and messages as they are, which
// need not be UTF-8: reportText writes them as JSON whatever they hold.
Json reportJson(const JobResult& result, bool processed);
// The report of a run: "files" (one record each), "album" with album,
// then "summary" (counts and times over the files, wall seconds taken).
Json reportJson(const std::vector<JobResult>& results, bool processed, double wall,
                const AlbumSummary* album = nullptr);

// The report as the tool prints it: valid JSON with one line per file
// record, strings as jsonString writes them, numbers as nlohmann writes them.
std::string reportText(const Json& report);

// A JSON string literal of any byte string: valid UTF-8 passes through,
// quotes, backslashes and control characters are escaped, and each byte that
// is not part of valid UTF-8 becomes \udcXX (XX the byte), the form that
// surrogateescape decoders turn back into the original byte.
std::string jsonString(const std::string& s);

}  // namespace zq
