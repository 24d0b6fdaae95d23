// See alloc_hook.h. glibc supports replacing its allocator by defining these
// symbols in the executable; its own internal calls go through them too. The
// blocks themselves come from glibc's allocator under its internal names.
#include "alloc_hook.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

extern "C" {
// Calling these names directly bypasses the replacements defined below; plain malloc or free here
// would re-enter the hook.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace allochook {
namespace {

// One copy per thread, so counting, failing and watching affect just the thread that switched them
// on and need no locks. The table of watched blocks is shared, because a block may be freed on
// another thread.
struct ThreadState {
  bool inHook;
  bool counting;
  long allocs;
  long frees;
  bool failing;
  long failAt;
  bool persistent;
  const char* onlyFrom;
  long numbered;
  long failed;
  bool watching;
};
thread_local ThreadState tls{};  // plain data: constant-initialised, no allocation

// Open-addressing set of watched blocks. Removed entries become tombstones;
// the table is cleared as a whole by forgetWatched.
constexpr std::size_t kSlots = 1u << 15;
// Address 1 cannot be a real block, since blocks are aligned. A removed entry must not go back to
// null: forget stops probing at null and would miss blocks stored further along the same chain.
void* const kTombstone = reinterpret_cast<void*>(1);
std::atomic<void*> table[kSlots];
std::atomic<long> live{0};
std::atomic<bool> overflowed{false};

// Drops the four low address bits, which alignment leaves zero, then takes 15 bits of a
// multiplicative hash to spread neighbouring blocks. Address 0x10 gives slot 16293 and 0x20 gives
// slot 32586.
std::size_t slotOf(void* p) {
  const auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
  return static_cast<std::size_t>(v * 0x9E3779B97F4A7C15ull >> 17) & (kSlots - 1);
}

void remember(void* p) {
  std::size_t i = slotOf(p);
  for (std::size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) & (kSlots - 1)) {
    void* cur = table[i].load(std::memory_order_relaxed);
    // The exchange claims the slot atomically; if another thread takes it first, probing simply
    // moves on to the next one.
    if ((cur == nullptr || cur == kTombstone) && table[i].compare_exchange_strong(cur, p, std::memory_order_acq_rel)) {
      live.fetch_add(1, std::memory_order_acq_rel);
      return;
    }
  }
  // Every slot was tried without success, so this block goes untracked and the live count can no
  // longer prove that nothing leaked.
  overflowed.store(true);
}

void forget(void* p) {
  // Cheap way out for the usual case of nothing being watched. A block is counted before its
  // allocation returns, so its own later free cannot miss it here.
  if (live.load(std::memory_order_acquire) == 0) return;
  std::size_t i = slotOf(p);
  for (std::size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) & (kSlots - 1)) {
    void* cur = table[i].load(std::memory_order_acquire);
    if (cur == nullptr) return;
    if (cur == p && table[i].compare_exchange_strong(cur, kTombstone, std::memory_order_acq_rel)) {
      live.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
}

bool endsWith(const char* s, const char* tail) {
  const std::size_t a = std::strlen(s), b = std::strlen(tail);
  return a >= b && std::strcmp(s + a - b, tail) == 0;
}

// Finds the object whose mapping contains the return address and compares the end of its path, so
// "lib/zentiq.so" matches "zentiq.so" whatever the directory.
bool callerIn(void* caller, const char* object) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && endsWith(info.dli_fname, object);
}

struct Decision {
  bool fail = false;
  bool watch = false;
};

// Decides what happens to one allocation of the calling thread.
Decision decide(void* caller) {
  Decision d;
  ThreadState& t = tls;
  // An allocation made while deciding, for instance inside dladdr, passes through uncounted,
  // unnumbered and unwatched instead of recursing.
  if (t.inHook) return d;
  t.inHook = true;
  if (t.counting) ++t.allocs;
  if (t.failing) {
    if (t.onlyFrom == nullptr || callerIn(caller, t.onlyFrom)) {
      ++t.numbered;
      // With failAt 3, allocations 1 and 2 pass and 3 fails; 4 and later fail only when persistent
      // is set.
      d.fail = t.numbered == t.failAt || (t.persistent && t.numbered > t.failAt);
      if (d.fail) ++t.failed;
      d.watch = t.watching;
    }
  } else {
    d.watch = t.watching;
  }
  t.inHook = false;
  return d;
}

void noteFree(void* p) {
  if (p == nullptr) return;
  if (tls.counting && !tls.inHook) ++tls.frees;
  // Runs whatever this thread's own switches are, so a watched block is struck off even when
  // another thread frees it.
  forget(p);
}

void* finish(void* p, const Decision& d) {
  if (p != nullptr && d.watch) remember(p);
  return p;
}

void* doMalloc(std::size_t n, void* caller) {
  const Decision d = decide(caller);
  if (d.fail) {
    errno = ENOMEM;
    return nullptr;
  }
  return finish(__libc_malloc(n), d);
}

void* doAligned(std::size_t align, std::size_t n, void* caller) {
  const Decision d = decide(caller);
  if (d.fail) {
    errno = ENOMEM;
    return nullptr;
  }
  return finish(__libc_memalign(align, n), d);
}

void* doNew(std::size_t n, void* caller) {
  // A request for zero bytes becomes one byte, because operator new must return a non-null pointer
  // and null is read as failure here.
  void* p = doMalloc(n == 0 ? 1 : n, caller);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* doNewAligned(std::size_t n, std::align_val_t a, void* caller) {
  void* p = doAligned(static_cast<std::size_t>(a), n == 0 ? 1 : n, caller);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void startCounting() {
  tls.allocs = tls.frees = 0;
  tls.counting = true;
}

Counts stopCounting() {
  tls.counting = false;
  return {tls.allocs, tls.frees};
}

void startFailing(long n, bool persistent, const char* onlyFromObject) {
  tls.failAt = n;
  tls.persistent = persistent;
  tls.onlyFrom = onlyFromObject;
  // Numbering restarts at every call, so n counts from this point and not from the start of the
  // thread.
  tls.numbered = tls.failed = 0;
  tls.failing = true;
}

FailReport stopFailing() {
  tls.failing = false;
  return {tls.numbered, tls.failed};
}

void startWatching() { tls.watching = true; }
void stopWatching() { tls.watching = false; }
long liveWatched() { return live.load(); }
bool watchTableOverflowed() { return overflowed.load(); }

void forgetWatched() {
  for (auto& slot : table) slot.store(nullptr);
  live.store(0);
  overflowed.store(false);
}

}  // namespace allochook

using allochook::doAligned;
using allochook::doMalloc;
using allochook::doNew;
using allochook::doNewAligned;
using allochook::noteFree;

// Has to expand directly in each public entry point: one level deeper it would give an address in
// this executable instead of the code that asked for memory.
#define CALLER __builtin_return_address(0)

extern "C" {

void* malloc(std::size_t n) { return doMalloc(n, CALLER); }

// Kept apart from doMalloc because the zeroing and the check of count times size are left to
// glibc.
void* calloc(std::size_t count, std::size_t size) {
  const allochook::Decision d = allochook::decide(CALLER);
  if (d.fail) {
    errno = ENOMEM;
    return nullptr;
  }
  return allochook::finish(__libc_calloc(count, size), d);
}

void* realloc(void* p, std::size_t n) {
  if (p == nullptr) return doMalloc(n, CALLER);
  const allochook::Decision d = allochook::decide(CALLER);
  if (d.fail) {
    errno = ENOMEM;
    return nullptr;  // the old block stays valid
  }
  // The old address is struck off before glibc can release it. Afterwards another thread might
  // already have received and remembered the same address, and its entry would be removed instead.
  noteFree(p);
  void* q = __libc_realloc(p, n);
  // Null for a size of zero is not a failure, as glibc then frees the block, so it must not be
  // remembered again.
  if (q == nullptr && n != 0) {
    allochook::finish(p, d);  // failed for real: the old block is still live
    return nullptr;
  }
  return allochook::finish(q, d);
}

void free(void* p) {
  // Same order as in realloc: forget first, release second.
  noteFree(p);
  __libc_free(p);
}

void* memalign(std::size_t align, std::size_t n) { return doAligned(align, n, CALLER); }
void* aligned_alloc(std::size_t align, std::size_t n) { return doAligned(align, n, CALLER); }
void* valloc(std::size_t n) { return doAligned(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), n, CALLER); }
void* pvalloc(std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192.
  return doAligned(page, (n + page - 1) / page * page, CALLER);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  // Rejected before numbering, so a bad alignment never uses up a turn to fail. An alignment of 24
  // is refused because 24 & 23 is 16, not zero.
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = doAligned(align, n, CALLER);
  // The error is the return value, and the caller's pointer is left untouched.
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

// The forms of new go to the helpers and not through malloc above, which would lose the real
// caller and name this executable.
void* operator new(std::size_t n) { return doNew(n, CALLER); }
void* operator new[](std::size_t n) { return doNew(n, CALLER); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return doMalloc(n == 0 ? 1 : n, CALLER); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return doMalloc(n == 0 ? 1 : n, CALLER); }
void* operator new(std::size_t n, std::align_val_t a) { return doNewAligned(n, a, CALLER); }
void* operator new[](std::size_t n, std::align_val_t a) { return doNewAligned(n, a, CALLER); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return doAligned(static_cast<std::size_t>(a), n == 0 ? 1 : n, CALLER);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return doAligned(static_cast<std::size_t>(a), n == 0 ? 1 : n, CALLER);
}

// Every form of delete ends in the free above, so each release is noted once; size and alignment
// are not needed, since glibc's free also takes aligned blocks.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
