// What the files of the Win32 layer share: the casts of the program's
// handles, the UTF-8 and UTF-16 conversions every call with a name needs, and
// the wide form of a DOS path.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

#include "platform/win32_platform.h"

namespace ql {
namespace win32 {

// The longest path Win32 takes through the "\\?\" prefix, in wide
// characters with the terminating zero, and room for it with the prefix
// that widePathFromDos writes in front.
constexpr size_t kWidePathLimit = 32767;
constexpr size_t kWidePathCapacity = kWidePathLimit + 8;

inline HANDLE toHandle(void* handle) { return static_cast<HANDLE>(handle); }

// The wide string of a UTF-8 text that must be valid; false when it is not
// or does not fit.
bool strictWide(const char* text, wchar_t* out, size_t capacity);

// UTF-8 of a wide string; false (and "") when it does not fit.
bool utf8FromWide(const wchar_t* text, char* out, size_t capacity);

// Calls `operation` with the wide form of a DOS path, or fails.
template <typename Operation>
bool withWidePath(const char* dosPath, Operation operation) {
  wchar_t widePath[kWidePathCapacity];
  if (!widePathFromDos(dosPath, widePath, kWidePathCapacity)) return false;
  return operation(widePath);
}

// Calls `operation` with the wide forms of two DOS paths, or fails.
template <typename Operation>
bool withWidePaths(const char* first, const char* second, Operation operation) {
  wchar_t wideFirst[kWidePathCapacity];
  wchar_t wideSecond[kWidePathCapacity];
  if (!widePathFromDos(first, wideFirst, kWidePathCapacity) ||
      !widePathFromDos(second, wideSecond, kWidePathCapacity)) {
    return false;
  }
  return operation(wideFirst, wideSecond);
}

}  // namespace win32
}  // namespace ql
