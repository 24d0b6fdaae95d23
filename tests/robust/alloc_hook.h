// A replacement for malloc/calloc/realloc/free, the aligned allocators and
// every form of operator new/delete, linked into a test executable. It serves
// allocations from glibc underneath and, only on a thread that asked for it:
//  - counts allocations and frees (real-time checks),
//  - makes the n-th allocation fail, or the n-th and all later ones
//    (malloc gives null, operator new throws std::bad_alloc),
//  - remembers the blocks it handed out while watching, so that a leak shows
//    as a block that is still live afterwards.
// Optionally only allocations called from one shared object are watched (the
// plug-in library while the dynamic loader runs its static initialisers).
//
// Everything here is free of allocation itself: fixed tables, thread-local
// plain data.
#pragma once

#include <cstddef>

namespace allochook {

struct Counts {
  long allocs = 0;  // blocks obtained (malloc, calloc, realloc of a new block, new)
  long frees = 0;   // blocks given back (free, realloc, delete), null excepted
};

// Counting on the calling thread.
void startCounting();
Counts stopCounting();

// Failure injection on the calling thread. Allocations are numbered from 1
// from the call on; the n-th fails, and with `persistent` every later one too.
// With `onlyFromObject`, only allocations whose caller lies in a shared object
// whose file name ends in that text are numbered (and can fail); others pass.
void startFailing(long n, bool persistent, const char* onlyFromObject = nullptr);
struct FailReport {
  long numbered = 0;  // allocations numbered while failing was on
  long failed = 0;    // of these, how many were made to fail
};
FailReport stopFailing();

// Blocks handed out to numbered allocations (or, with no failure injection
// running, to every allocation of the watching thread) while watching is on
// are remembered until they are freed, by any thread and at any later time.
void startWatching();
void stopWatching();   // stop remembering new blocks; frees are still seen
long liveWatched();    // remembered blocks not yet freed
void forgetWatched();  // clear the table
bool watchTableOverflowed();

}  // namespace allochook
