/* Preloaded into the tool by its tests to stand in for filesystems it
 * cannot mount and limits it cannot set: ZENTIQ_SHIM_NO_TMPFILE=1 makes
 * O_TMPFILE fail as on a filesystem without unnamed files (EOPNOTSUPP),
 * ZENTIQ_SHIM_NO_FCHMOD=1 makes fchmod fail as on a FUSE filesystem without
 * it (ENOSYS), ZENTIQ_SHIM_NO_THREADS=1 makes every new thread fail as under
 * a limit on processes (EAGAIN). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Exported functions take the place of the C library's open, openat, fchmod and pthread_create,
   because a preloaded library is searched first. Each one reads its switch from the environment on
   every call and either fails without reaching the real function or passes its arguments on. The
   real function is looked up on the first call that is let through, then kept in a static pointer. */
static int wanted(const char* name) {
  const char* v = getenv(name);
  /* Only the first character counts: "1" and "10" switch the fault on, while unset, empty or "0"
     leaves it off. */
  return v && v[0] == '1';
}

/* O_TMPFILE contains the bit of O_DIRECTORY, so the whole mask is compared; a plain non-zero test
   would also refuse ordinary opens of folders. */
static int refused(int flags) { return (flags & O_TMPFILE) == O_TMPFILE && wanted("ZENTIQ_SHIM_NO_TMPFILE"); }

/* Callers pass a mode only with O_CREAT or O_TMPFILE, and reading an argument that was not passed
   is undefined, so other opens get 0. */
static mode_t modeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* RTLD_NEXT finds the definition after this library; a plain lookup could return this function and
   recurse without end. Each expansion has its own pointer, and #fn looks up the same name it
   defines. */
#define SHIM_OPENAT(fn)                                                           \
  int fn(int dirfd, const char* path, int flags, ...) {                           \
    static int (*real)(int, const char*, int, ...);                               \
    va_list ap;                                                                   \
    va_start(ap, flags);                                                          \
    mode_t mode = modeOf(flags, ap);                                              \
    va_end(ap);                                                                   \
    if (refused(flags)) {                                                         \
      errno = EOPNOTSUPP;                                                         \
      return -1;                                                                  \
    }                                                                             \
    if (!real) real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #fn); \
    return real(dirfd, path, flags, mode);                                        \
  }

#define SHIM_OPEN(fn)                                                        \
  int fn(const char* path, int flags, ...) {                                 \
    static int (*real)(const char*, int, ...);                               \
    va_list ap;                                                              \
    va_start(ap, flags);                                                     \
    mode_t mode = modeOf(flags, ap);                                         \
    va_end(ap);                                                              \
    if (refused(flags)) {                                                    \
      errno = EOPNOTSUPP;                                                    \
      return -1;                                                             \
    }                                                                        \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #fn); \
    return real(path, flags, mode);                                          \
  }

/* Code built for large files calls the 64 names, so both spellings are covered. */
SHIM_OPENAT(openat)
SHIM_OPENAT(openat64)
SHIM_OPEN(open)
SHIM_OPEN(open64)

int fchmod(int fd, mode_t mode) {
  static int (*real)(int, mode_t);
  if (wanted("ZENTIQ_SHIM_NO_FCHMOD")) {
    errno = ENOSYS;
    return -1;
  }
  if (!real) real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
  return real(fd, mode);
}

int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  /* Thread functions return their error number and do not set errno, unlike the calls above. */
  if (wanted("ZENTIQ_SHIM_NO_THREADS")) return EAGAIN;
  if (!real)
    real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  return real(t, attr, start, arg);
}
