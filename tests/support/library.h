// The plug-in libraries opened with dlopen, as a host opens them: the LADSPA
// library (Library) and the LV2 binary (Lv2Library, support/lv2.h). Each is
// closed again when the object goes, or earlier by close().
#pragma once

#include <dlfcn.h>
#include <ladspa.h>

#include <string>

namespace zentiq::test {

template <class Descriptor, class Index>
class BasicLibrary {
 public:
  using Entry = const Descriptor* (*)(Index);

  BasicLibrary(const char* path, const char* entryName) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_) entry_ = reinterpret_cast<Entry>(dlsym(handle_, entryName));
  }
  ~BasicLibrary() { close(); }
  BasicLibrary(const BasicLibrary&) = delete;
  BasicLibrary& operator=(const BasicLibrary&) = delete;

  // Loaded, with its entry point.
  bool ok() const { return entry_ != nullptr; }
  Entry entry() const { return entry_; }
  const Descriptor* descriptor(Index i) const { return entry_ ? entry_(i) : nullptr; }
  // Any other symbol the library exports, or null.
  void* symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }
  // dlclose now; false if it failed.
  bool close() {
    if (!handle_) return true;
    const int status = dlclose(handle_);
    handle_ = nullptr;
    entry_ = nullptr;
    return status == 0;
  }
  static std::string error() {
    const char* e = dlerror();
    return e ? e : "";
  }
  // Whether the object at `path` is loaded in this process.
  static bool loaded(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

 private:
  void* handle_ = nullptr;
  Entry entry_ = nullptr;
};

class Library : public BasicLibrary<LADSPA_Descriptor, unsigned long> {
 public:
  explicit Library(const char* path) : BasicLibrary(path, "ladspa_descriptor") {}
#ifdef ZENTIQ_PLUGIN_PATH
  Library() : Library(ZENTIQ_PLUGIN_PATH) {}
#endif
};

}  // namespace zentiq::test
