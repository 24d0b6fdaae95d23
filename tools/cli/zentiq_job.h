// The job library: the work of the zentiq tool behind any front end (the
// command line, the Python module). A front end plans the paths of a run,
// loads the plug-in library, hands each task to the job and reports the
// results; everything between (opening, measuring, the loudness search,
// limiting, writing, verifying) happens in here.
//
//   Library::load(path)        the zentiq.so to host (host.h)
//   planOutputs(request)       every path a process run writes (planner.h)
//   processTask / processFile  one file; processAlbumTasks / processAlbum an
//                              album under one set of settings (tasks.h, job.h)
//   analyzeFile                the measurement of one file (job.h)
//   runBatch                   files in parallel with a progress count (batch.h)
//   reportJson                 the report of a file or a run as JSON (report.h)
#pragma once

#include "batch.h"
#include "format.h"
#include "host.h"
#include "job.h"
#include "planner.h"
#include "presets.h"
#include "printers.h"
#include "report.h"
#include "safefile.h"
#include "tasks.h"
