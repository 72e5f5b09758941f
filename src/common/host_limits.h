// What the applier of each host system can take: the limits a patch must
// keep to for the host it is built for. Each host's build picks its own
// from here (platform/target_limits.h), and qlbuild checks a tree against
// the host it builds for, so that a patch the applier would refuse is
// refused before anything is encoded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql {

// The longest path, in characters, that the DOS file services accept.
inline constexpr size_t kDosPathLimit = 127;

// Records one patch may hold: the applier keeps one bit per record in its
// rollback journal and in its staged table, and checks the limit before it
// moves anything. The DOS applier's tables share its one data segment.
inline constexpr uint32_t kDosMaxRecords = 8192;
inline constexpr uint32_t kMaxRecords = 65536;

// DOS and Windows compare names without regard to case: both sides of a
// comparison are folded to the upper case of ASCII, the case DOS stores.
inline constexpr char foldedCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace ql
