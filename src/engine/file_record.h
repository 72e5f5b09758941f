// The file records of a root's record list, as read from the container.
#pragma once

#include <cstdint>

#include "common/patch_format.h"
#include "dosfs/dos_string.h"

namespace ql {

// Bytes left out of a file's checksum; a length of 0 excludes nothing.
struct ExcludedRegion {
  uint32_t start = 0;
  uint32_t length = 0;
};

// The 32-byte entry of one known earlier version of a file.
struct CandidateEntry {
  uint32_t sourceCrc = 0;
  uint32_t sourceSize = 0;
  uint32_t streamLength[kStreamCount] = {};
  uint16_t tailPeriod = 0;
  uint8_t deltaFlags = 0;
  uint8_t blockSize = 0;
};

struct SourceCandidate {
  DosString candidateName;  // relative to the source directory
  CandidateEntry entry;
  ExcludedRegion sourceRegion;
  uint32_t streamsPosition = 0;  // container position of stream 0
};

struct UpdateHeader {
  uint32_t newCrc = 0;
  uint32_t newSize = 0;
  uint32_t newTimeStamp = 0;  // DOS packed; 0 leaves the stamp alone
  uint16_t updateReserved = 0;
  int16_t candidateCount = 0;  // 0 or negative: none
  uint16_t updateFlags = 0;
};

struct NewFileHeader {
  uint32_t dataSize = 0;
  uint32_t newTimeStamp = 0;
  uint16_t newFileReserved = 0;
};

// The one record in memory. Only the fields of `kind` are meaningful.
struct FileRecord {
  RecordKind kind = RecordKind::End;
  // The file's name, relative to the root's directories (also %m).
  DosString name;
  UpdateHeader update;
  ExcludedRegion newRegion;
  SourceCandidate candidates[kMaxCandidates];  // candidate i is candidates[i - 1]
  NewFileHeader newFile;
  uint32_t dataPosition = 0;
};

}  // namespace ql
