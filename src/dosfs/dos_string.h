// The applier's string: a fixed buffer of kMaxStringLength characters, 255
// on DOS, as every string of the program is; on hosts with long names it
// holds the longest path the host takes. It never allocates, so it can be
// used while a file is being rebuilt.
//
// Text that does not fit is cut at the capacity, and the string remembers
// that it was cut. A message may be shown cut; a path that was cut names a
// different file, so the file layer refuses every cut path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/target_limits.h"

namespace ql {

namespace string_detail {

// The characters, their count and the cut mark. A buffer of 255 is copied
// whole, in one block move; a buffer of a host's longest path spans pages,
// of which a copy moves only the characters in use.
template <size_t Capacity, bool kCopyUsedOnly = (Capacity > 255)>
struct Storage {
  char text_[Capacity + 1];
  uint16_t length_ = 0;
  bool cut_ = false;
};

template <size_t Capacity>
struct Storage<Capacity, true> {
  Storage() = default;
  Storage(const Storage& other) { copyFrom(other); }
  Storage& operator=(const Storage& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }
  void copyFrom(const Storage& other) {
    length_ = other.length_;
    cut_ = other.cut_;
    std::memcpy(text_, other.text_, length_ + size_t{1});
  }

  char text_[Capacity + 1];
  uint16_t length_ = 0;
  bool cut_ = false;
};

}  // namespace string_detail

class DosString : private string_detail::Storage<kMaxStringLength> {
 public:
  static constexpr size_t kCapacity = kMaxStringLength;
  static_assert(kCapacity <= UINT16_MAX, "the length is a 16-bit count");

  DosString() { text_[0] = '\0'; }
  DosString(const char* text) { assign(text); }  // NOLINT: implicit by design
  DosString(std::string_view text) { assign(text); }  // NOLINT

  void assign(std::string_view text) {
    length_ = 0;
    cut_ = false;
    text_[0] = '\0';
    append(text);
  }

  void append(std::string_view text) {
    for (char c : text) append(c);
  }
  void append(const char* text) { append(std::string_view(text)); }

  void append(char c) {
    if (length_ == kCapacity) {
      cut_ = true;
      return;
    }
    text_[length_++] = c;
    text_[length_] = '\0';
  }

  void append(const DosString& other) {
    append(other.view());
    if (other.cut_) cut_ = true;
  }

  void clear() { assign(std::string_view()); }

  const char* c_str() const { return text_; }
  std::string_view view() const { return std::string_view(text_, length_); }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  char operator[](size_t i) const { return text_[i]; }
  // True when text was dropped to keep the string within kCapacity characters.
  bool wasCut() const { return cut_; }
  void markCut() { cut_ = true; }

  friend bool operator==(const DosString& a, const DosString& b) {
    return a.view() == b.view();
  }
};

// Joins a directory and a relative name with "\". A name joined onto an empty
// directory stays relative: it never lands in the root of the drive.
inline DosString joinPath(const DosString& directory, std::string_view name) {
  DosString result = directory;
  if (!directory.empty()) result.append('\\');
  result.append(name);
  return result;
}

inline DosString joinPath(const DosString& directory, const char* name) {
  return joinPath(directory, std::string_view(name));
}

inline DosString joinPath(const DosString& directory, const DosString& name) {
  DosString result = joinPath(directory, name.view());
  if (name.wasCut()) result.markCut();
  return result;
}

}  // namespace ql
