// Reading a finished patch file back through the applier's own container
// and record reader: the payload behind the stub, its header, the extension
// block, and the container's texts, roots and records. `qlbuild --list`
// prints it for vendors (as text or as JSON), and the builder reads every
// patch it writes back through it before the patch is let out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "common/stub_kind.h"
#include "engine/file_record.h"

namespace ql::qlbuild {

// A step's reference transform, from the extension block.
struct ListedTransform {
  uint8_t kind = 0;  // 0: the step has none
  uint32_t references = 0;  // references it corrects
  uint32_t ranges = 0;      // ranges of its map
  bool codeFilter = false;  // its literal inserts hold filtered x86 code
};

struct ListedCandidate {
  std::string name;  // the file the delta starts from, relative to the source directory
  CandidateEntry entry;
  ListedTransform transform;
};

struct ListedRecord {
  uint8_t kind = 0;  // 1 update, 2 new file, 3 obsolete
  std::string name;
  uint32_t newCrc = 0;   // updates only
  uint32_t newSize = 0;  // updates: newSize; new files: dataSize
  uint32_t newTimeStamp = 0;
  uint16_t updateFlags = 0;
  uint8_t executeBits = 0;  // from the extension block; 0 without one
  std::vector<ListedCandidate> candidates;
};

struct ListedRoot {
  uint8_t rootKind = 0;
  std::string backupFolderName;
  std::vector<ListedRecord> records;
};

// One section of the extension block in front of the header.
struct ListedSection {
  uint8_t kind = 0;
  uint32_t length = 0;
};

struct PatchListing {
  uint64_t fileSize = 0;
  uint64_t stubSize = 0;
  StubKind stubKind = StubKind::Unknown;  // which applier runs the patch
  std::string stubFile;  // the stub file qlbuild would take with the same bytes, if any
  uint32_t payloadLength = 0;
  // The certificate table a signer appended behind the payload; 0 unsigned.
  uint32_t certificateLength = 0;
  uint8_t patchFlags = 0;
  bool integrityRecord = false;  // the header carries our integrity record
  std::string codec;             // how the patch data is packed: "deflate", "lzma" or "stored"
  std::string codecParameters;   // LZMA: "lc 3, lp 0, pb 0, dictionary 16384 KiB"; else empty
  uint32_t parts = 1;            // the independently decodable parts of the patch data
  uint32_t containerSize = 0;
  uint32_t containerCrc = 0;     // raw CRC-32 register over the container
  std::vector<ListedSection> extension;
  uint32_t extensionLength = 0;  // bytes between the stub and the header
  std::vector<uint8_t> text;     // code page 437, as stored
  std::vector<uint8_t> comment;  // code page 437, as stored
  std::vector<ListedRoot> roots;
};

// Which applier a stub is, from its own header.
StubKind stubKindOf(std::span<const uint8_t> stub);

// Throws BuildError for a file that holds no readable patch, with the
// applier's own message for what is wrong with it.
PatchListing readPatch(const std::filesystem::path& file);

// The human-readable listing; texts are shown in UTF-8.
void printListing(const PatchListing& listing, std::ostream& out);

// The same content as one JSON document (schema in the README).
void printListingJson(const PatchListing& listing, std::ostream& out);

}  // namespace ql::qlbuild
