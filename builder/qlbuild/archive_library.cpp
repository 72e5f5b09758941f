#include "qlbuild/archive_library.h"

#include <dlfcn.h>

#include <string>

#include "qlbuild/build_error.h"

namespace ql::qlbuild {

namespace {

// The library's name as the build found it, or its usual one.
#ifdef QL_LIBARCHIVE_SONAME
constexpr const char* kLibraryName = QL_LIBARCHIVE_SONAME;
#else
constexpr const char* kLibraryName = "libarchive.so.13";
#endif

// Loads the library once for the process; it stays loaded to the end.
ArchiveLibrary load() {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw BuildError(std::string("cannot load ") + kLibraryName + " to read archives: " + (why ? why : "not found"));
  }
  ArchiveLibrary library;
#define QL_ARCHIVE_LOAD(name)                                                                     \
  library.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                       \
  if (library.name == nullptr) throw BuildError(std::string(kLibraryName) + " has no " + #name);
  QL_ARCHIVE_CALLS(QL_ARCHIVE_LOAD)
#undef QL_ARCHIVE_LOAD
  return library;
}

}  // namespace

// A load that failed is tried again at the next call.
const ArchiveLibrary& archiveLibrary() {
  static const ArchiveLibrary library = load();
  return library;
}

}  // namespace ql::qlbuild
