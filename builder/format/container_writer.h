// The container model and its serialiser: the inflated patch stream that the
// applier reads front to back. The model mirrors the byte layout closely and
// keeps every stored field settable, because tests build damaged containers
// on purpose (a wrong `newCrc`, a `candidateCount` that disagrees with the
// candidates, garbage between records). Derived fields are computed unless
// an override is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/patch_format.h"
#include "common/reference_transform.h"
#include "format/bytes.h"

namespace ql::builder {

// Bytes left out of a file's checksum; a length of 0 excludes nothing.
struct ExcludedRegion {
  uint32_t start = 0;
  uint32_t length = 0;
};

// The five streams of one delta, in stored order.
struct DeltaStreams {
  Bytes numberBytes;
  Bytes flagBitsA;
  Bytes flagBitsB;
  Bytes insertBytes;
  Bytes tailBytes;

  // Stream j in the stored order (0 `numberBytes` ... 4 `tailBytes`).
  Bytes& stream(int j);
  const Bytes& stream(int j) const;
  // The five `streamLength`s these streams give.
  std::array<uint32_t, kStreamCount> lengths() const;
};

// One known earlier version of a file and the delta to the next version.
// The reference transform of a candidate's step, written into the
// extension block (common/reference_transform.h), not the container.
struct CandidateTransform {
  uint8_t kind = 0;
  // kInsertFilterX86: the literal insert chunks hold filtered code; a
  // transform with a filter may have no ranges.
  uint8_t insertFilter = kInsertFilterNone;
  uint32_t sourceSize = 0;
  uint32_t targetSize = 0;
  uint32_t newImageSpan = 0;
  uint32_t changedReferences = 0;
  std::vector<ReferenceRange> ranges;
};

struct SourceCandidate {
  std::string candidateName;  // empty: the record's file name
  uint32_t sourceCrc = 0;
  uint32_t sourceSize = 0;
  DeltaStreams streams;
  // Stored `streamLength`s; unset: the actual lengths of `streams`.
  std::optional<std::array<uint32_t, kStreamCount>> streamLength;
  uint16_t tailPeriod = 0;
  uint8_t deltaFlags = 0;
  uint8_t blockSize = 0;
  ExcludedRegion sourceRegion;  // written only with `kUpdateHasRegions`
  std::optional<CandidateTransform> transform;
};

struct UpdateRecord {
  std::string fileName;
  uint32_t newCrc = 0;
  uint32_t newSize = 0;
  uint32_t newTimeStamp = 0;
  uint16_t updateReserved = 0;
  // Stored `candidateCount`; unset: the number of `candidates`.
  std::optional<uint16_t> candidateCount;
  uint16_t updateFlags = 0;
  ExcludedRegion newRegion;  // written only with `kUpdateHasRegions`
  std::vector<SourceCandidate> candidates;  // oldest version first
};

struct NewFileRecord {
  std::string fileName;
  // Stored `dataSize`; unset: the size of `data`.
  std::optional<uint32_t> dataSize;
  uint32_t newTimeStamp = 0;
  uint16_t newFileReserved = 0;
  Bytes data;
};

struct ObsoleteRecord {
  std::string fileName;
};

// An explicit End record, for lists that carry one where the automatic one
// would not be (for instance in the middle of a root's records).
struct EndRecord {};

// Bytes written verbatim where a record would be: unknown kinds, truncated
// records, garbage.
struct RawRecord {
  Bytes bytes;
};

using Record = std::variant<UpdateRecord, NewFileRecord, ObsoleteRecord, EndRecord, RawRecord>;

struct Root {
  uint8_t rootKind = kCommandLineRoot;
  // Stored `RootFlags`; unset: `kMoreRoots` on every root but the last.
  std::optional<uint8_t> rootFlags;
  std::string backupFolderName = "BACKUP";
  std::vector<Record> records;
  bool appendEnd = true;  // close the list with an End record
};

struct ContainerModel {
  Bytes text;     // TextBlock, already in code page 437
  Bytes comment;  // CreatorComment, already in code page 437
  std::vector<Root> roots;
  Bytes trailingBytes;  // appended after the last root body
};

// Where the parts of one record landed, relative to the record's first byte.
struct RecordLayout {
  size_t size = 0;
  std::vector<size_t> streamsPositions;  // one per candidate written
  std::optional<size_t> dataPosition;    // NewFile only
};

// Where the parts of a container landed, as absolute positions.
struct ContainerLayout {
  size_t introEndPosition = 0;
  std::vector<size_t> rootEntryPositions;
  std::vector<size_t> rootBodyPositions;
  std::vector<std::vector<size_t>> recordPositions;  // per root, End included
  std::vector<std::vector<RecordLayout>> records;    // per root, same order
};

// Serialises one record; `layout`, when given, receives its positions.
void appendRecord(Bytes& out, const Record& record, RecordLayout* layout = nullptr);
Bytes serialiseRecord(const Record& record, RecordLayout* layout = nullptr);

// The container's bytes: texts, root list, then the root bodies one after the
// other, each starting right after the End record of the body before it.
Bytes serialiseContainer(const ContainerModel& model, ContainerLayout* layout = nullptr);

}  // namespace ql::builder
