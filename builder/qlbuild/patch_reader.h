// Reading a finished patch file back: the payload behind the stub, its
// header, and the container's texts, roots and records. `qlbuild --list`
// prints it for vendors, and the builder reads every patch it writes back
// through it before the patch is let out.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace ql::qlbuild {

struct ListedCandidate {
  std::string name;  // empty: the record's name
  uint32_t sourceCrc = 0;
  uint32_t sourceSize = 0;
  std::array<uint32_t, 5> streamLength{};
  uint16_t tailPeriod = 0;
  uint8_t deltaFlags = 0;
  uint8_t blockSize = 0;
};

struct ListedRecord {
  uint8_t kind = 0;  // 1 update, 2 new file, 3 obsolete
  std::string name;
  uint32_t newCrc = 0;
  uint32_t newSize = 0;  // updates: newSize; new files: dataSize
  uint32_t newTimeStamp = 0;
  uint16_t updateFlags = 0;
  std::vector<ListedCandidate> candidates;
};

struct ListedRoot {
  uint8_t rootKind = 0;
  std::string backupFolderName;
  std::vector<ListedRecord> records;
};

struct PatchListing {
  uint64_t fileSize = 0;
  uint64_t stubSize = 0;
  std::string stubKind;  // which applier runs the patch: "DOS", "Windows", "POSIX" or "unknown"
  uint32_t payloadLength = 0;
  uint8_t patchFlags = 0;
  uint64_t containerSize = 0;
  std::vector<uint8_t> text;     // code page 437, as stored
  std::vector<uint8_t> comment;  // code page 437, as stored
  std::vector<ListedRoot> roots;
};

// Throws BuildError for a file that holds no readable patch.
PatchListing readPatch(std::span<const uint8_t> file);

// The human-readable listing; texts are shown in UTF-8.
void printListing(const PatchListing& listing, std::ostream& out);

}  // namespace ql::qlbuild
