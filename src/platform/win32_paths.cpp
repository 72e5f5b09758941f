// The Win32 layer's paths and names: DOS paths made wide and absolute, the
// environment, the temporary folder, the program's own path and its
// arguments.
#include "platform/win32_layer.h"

#include <cstring>
#include <cwchar>

namespace ql {
namespace win32 {

bool strictWide(const char* text, wchar_t* out, size_t capacity) {
  if (text[0] == '\0') {
    out[0] = L'\0';
    return capacity > 0;
  }
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out,
                                         static_cast<int>(capacity));
  return length > 0;
}

bool utf8FromWide(const wchar_t* text, char* out, size_t capacity) {
  out[0] = '\0';
  if (capacity == 0) return false;
  if (text[0] == L'\0') return true;
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(capacity),
                                         nullptr, nullptr);
  if (length <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace win32

namespace {

using win32::kWidePathCapacity;
using win32::kWidePathLimit;
using win32::strictWide;
using win32::utf8FromWide;

// Paths at least this long get the "\\?\" prefix; CreateDirectoryW stops
// below MAX_PATH already (it keeps room for an 8.3 name).
constexpr DWORD kPrefixFrom = MAX_PATH - 12;

bool isPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// True when the component [begin, end) is a run's temporary folder,
// PATCH<n>.TMP, in any case.
bool isRunFolder(const wchar_t* begin, const wchar_t* end) {
  const wchar_t* head = L"PATCH";
  const wchar_t* c = begin;
  for (; *head != L'\0'; ++head, ++c) {
    if (c == end || (*c & ~0x20) != *head) return false;
  }
  const wchar_t* digits = c;
  while (c != end && *c >= L'0' && *c <= L'9') ++c;
  if (c == digits || end - c != 4 || c[0] != L'.') return false;
  return (c[1] & ~0x20) == L'T' && (c[2] & ~0x20) == L'M' && (c[3] & ~0x20) == L'P';
}

// True when a directory on the way to the path's last component, from a
// run's temporary folder down, is a reparse point (a junction or a link):
// through one, what the run stages or removes there would land wherever it
// leads. The folder and what is in it are the run's own, so nothing there
// is ever followed. The last component is the caller's to judge: removing
// a link is safe, opening through one is not.
bool reparsePointInRunFolder(wchar_t* path) {
  bool inside = false;
  wchar_t* start = path;
  for (wchar_t* c = path; *c != L'\0'; ++c) {
    if (!isPathSeparator(*c)) continue;
    if (!inside) inside = isRunFolder(start, c);
    if (inside) {
      const wchar_t kept = *c;
      *c = L'\0';
      const DWORD attributes = GetFileAttributesW(path);
      *c = kept;
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    }
    start = c + 1;
  }
  return false;
}

}  // namespace

bool widePathFromDos(const char* dosPath, wchar_t* out, size_t capacity) {
  if (std::strlen(dosPath) > kMaxPathLength || dosPath[0] == '\0') return false;
  wchar_t relative[kMaxPathLength + 1];
  if (!strictWide(dosPath, relative, kMaxPathLength + 1)) return false;
  for (wchar_t* c = relative; *c != L'\0'; ++c) {
    if (*c == L'/') *c = L'\\';
  }
  // Room is kept in front for the longest prefix, "\\?\UNC\" less the "\\"
  // that it replaces.
  constexpr size_t kRoom = 6;
  if (capacity <= kRoom + 1) return false;
  wchar_t* full = out + kRoom;
  const DWORD length =
      GetFullPathNameW(relative, static_cast<DWORD>(capacity - kRoom), full, nullptr);
  if (length == 0 || length >= capacity - kRoom) return false;
  const bool prefixed = std::wcsncmp(full, L"\\\\?\\", 4) == 0;
  const bool unc = isPathSeparator(full[0]) && isPathSeparator(full[1]);
  // With its prefix ("\\?\", or "\\?\UNC\" for the "\\" it replaces)
  // and the zero the path must stay within what Win32 takes.
  const size_t grown = (prefixed || length < kPrefixFrom) ? length : length + (unc ? 6 : 4);
  if (grown >= kWidePathLimit) return false;
  if (prefixed || length < kPrefixFrom) {
    std::memmove(out, full, (length + 1) * sizeof(wchar_t));
  } else if (unc) {
    // \\server\share\... becomes \\?\UNC\server\share\...
    std::memmove(out + 8, full + 2, (length - 1) * sizeof(wchar_t));
    std::memcpy(out, L"\\\\?\\UNC\\", 8 * sizeof(wchar_t));
  } else {
    std::memmove(out + 4, full, (length + 1) * sizeof(wchar_t));
    std::memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
  }
  return !reparsePointInRunFolder(out);
}

const char* Win32Platform::environment(const char* name) {
  char* value = values_[nextValue_];
  nextValue_ = 1 - nextValue_;
  value[0] = '\0';
  wchar_t wideName[64];
  if (!strictWide(name, wideName, 64)) return value;
  wchar_t wideValue[kValueCapacity / 3];
  const DWORD length = GetEnvironmentVariableW(wideName, wideValue, kValueCapacity / 3);
  if (length == 0 || length >= kValueCapacity / 3) return value;
  utf8FromWide(wideValue, value, kValueCapacity);
  return value;
}

const char* Win32Platform::hostTempDirectory() {
  wchar_t wide[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, wide);
  tempDirectory_[0] = '\0';
  if (length == 0 || length > MAX_PATH) return tempDirectory_;
  // The program adds its own separator.
  if (length > 3 && wide[length - 1] == L'\\') wide[length - 1] = L'\0';
  utf8FromWide(wide, tempDirectory_, sizeof tempDirectory_);
  return tempDirectory_;
}

void Win32Platform::ownPathFromModule(char* out, size_t capacity) {
  out[0] = '\0';
  wchar_t wide[kWidePathCapacity];
  const DWORD length = GetModuleFileNameW(nullptr, wide, kWidePathCapacity);
  // A full buffer means a cut path, which would name another file.
  if (length == 0 || length >= kWidePathCapacity) return;
  utf8FromWide(wide, out, capacity);
}

bool Win32Platform::argumentFromWide(const wchar_t* argument, char* out, size_t capacity) {
  if (!utf8FromWide(argument, out, capacity)) return false;
  for (char* c = out; *c != '\0'; ++c) {
    if (*c == '/') *c = '\\';
  }
  return true;
}

}  // namespace ql
