// What the tool prints besides the JSON report (report.h): the per-file
// tables and the throughput line, each made as a string from the results.
#pragma once

#include <string>
#include <vector>

#include "job.h"

namespace zq {

// printf-formatted number; "nan", "inf", "-inf" for the non-finite.
std::string num(double v, const char* format = "%.1f");
// s padded with spaces to width w, on the left (right-aligned) or the right.
std::string pad(const std::string& s, std::size_t w, bool right = true);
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

}  // namespace zq
