// The names that Windows cannot hold, for the builder, which refuses them
// in a tree built for Windows, and for the Windows applier, which refuses
// them in a patch. Win32 reads such a name as something else: a device
// (CON, aux.txt), a name cut short ("trail. " becomes "trail"), or a
// pattern ("x?y"), so a file of that name cannot be made or found.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql {

namespace windows_names {

inline constexpr char kForbidden[] = "<>:\"/\\|?*";

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when name[0, length) spells `word`, letters in any case.
constexpr bool spells(const char* name, size_t length, const char* word) {
  size_t i = 0;
  for (; i < length && word[i] != '\0'; ++i) {
    if (upper(name[i]) != word[i]) return false;
  }
  return i == length && word[i] == '\0';
}

// A device name: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and
// LPT0 to LPT9 (also with the superscript digits 1 to 3, in UTF-8).
// Win32 takes it for the device whatever extension follows and whatever
// spaces stand before that, so only the part before the first dot, with
// its trailing spaces, counts.
constexpr bool isDeviceName(const char* component, size_t length) {
  size_t base = 0;
  while (base < length && component[base] != '.') ++base;
  while (base > 0 && component[base - 1] == ' ') --base;
  constexpr const char* kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* word : kDevices) {
    if (spells(component, base, word)) return true;
  }
  if (base < 4 || !(spells(component, 3, "COM") || spells(component, 3, "LPT"))) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(component[i]); };
  if (base == 4) return component[3] >= '0' && component[3] <= '9';
  return base == 5 && byte(3) == 0xC2 && (byte(4) == 0xB9 || byte(4) == 0xB2 || byte(4) == 0xB3);
}

}  // namespace windows_names

// True when Windows can hold one component of a path as a file or folder
// name: not empty, no control character or any of < > : " / \ | ? *, no
// trailing dot or space, and no device name.
constexpr bool isWindowsComponent(const char* component, size_t length) {
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = component[i];
    if (static_cast<uint8_t>(c) < 32) return false;
    for (const char* f = windows_names::kForbidden; *f != '\0'; ++f) {
      if (c == *f) return false;
    }
  }
  const char last = component[length - 1];
  if (last == '.' || last == ' ') return false;
  return !windows_names::isDeviceName(component, length);
}

// The same for every component of a relative name whose components are
// separated by "\" (or "/", which DOS paths take too); 0 when it holds,
// else the first refused component's offset + 1, so that a caller can say
// which one.
constexpr size_t refusedWindowsComponent(const char* name, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && name[i] != '\\' && name[i] != '/') continue;
    if (!isWindowsComponent(name + start, i - start)) return start + 1;
    start = i + 1;
  }
  return 0;
}

}  // namespace ql
