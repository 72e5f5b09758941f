/*
 * Parses the entries of a patch's file list one at a time, from the container file into the shared
 * currentRecord. A kind byte selects the reader for the rest of the entry, and each reader must
 * take its fields in the exact order they are stored, since the file cursor alone tells where the
 * next entry begins. Bulk data is jumped over once its position has been saved. Failures come back
 * as false, and refusedName tells a rejected name from a short or malformed entry.
 */
#include "engine/record_reader.h"

#include "common/little_endian.h"
#include "container/container_reader.h"
#include "shell/dos_name.h"

namespace ql {
namespace {

// Moves the cursor `distance` bytes on. A length past the end of the
// container leaves the cursor beyond it, so the next read fails. A seek
// that fails leaves the cursor inside the bulk data, whose bytes must never
// be read as the next record: the record cannot be read then.
bool skipAhead(EngineContext& context, uint32_t distance) {
  // The sum is made in 64 bits, so a large length cannot wrap round to an earlier position: from
  // 1000, a distance of 4294967295 gives 4294968295, which is over INT32_MAX and is cut to
  // 2147483647. An unknown position, reported as negative, gets the same far target.
  const int64_t here = context.pool.filePosition(context.patch.containerFile);
  int64_t target = here + static_cast<int64_t>(distance);
  if (here < 0 || target > INT32_MAX) target = INT32_MAX;
  return context.pool.seekTo(context.patch.containerFile, target) == 0;
}

// The region is reset first, so a record without regions does not keep values from the one read
// before it. With `present` false the cursor stays put, because the file holds no bytes for the
// region.
bool readRegion(EngineContext& context, ExcludedRegion& region, bool present) {
  region = ExcludedRegion();
  if (!present) return true;
  uint8_t bytes[kRegionSize];
  if (!readContainer(context, bytes, sizeof bytes)) return false;
  region.start = littleEndian32(bytes);
  region.length = littleEndian32(bytes + 4);
  return true;
}

// A name that would reach outside the root is refused as a corrupt patch.
bool acceptName(EngineContext& context, const DosString& name, bool quiet) {
  if (!isSafeRelativeName(name.view())) {
    context.record.refusedName = true;
    return false;
  }
  if (!quiet) warnIfNotDosName(context.console, context.platform, name.view());
  return true;
}

bool readCandidate(EngineContext& context, SourceCandidate& candidate, bool hasRegions,
                   bool quiet) {
  if (!readCountedName(context, candidate.candidateName)) return false;
  // An empty name stands for the record's own name, so readUpdate must have read that name before
  // it comes to the candidates.
  if (candidate.candidateName.empty()) candidate.candidateName = context.record.currentRecord.name;
  if (!acceptName(context, candidate.candidateName, quiet)) return false;
  uint8_t bytes[kCandidateEntrySize];
  if (!readContainer(context, bytes, sizeof bytes)) return false;
  CandidateEntry& entry = candidate.entry;
  entry.sourceCrc = littleEndian32(bytes);
  entry.sourceSize = littleEndian32(bytes + 4);
  for (int j = 0; j < kStreamCount; ++j) entry.streamLength[j] = littleEndian32(bytes + 8 + 4 * j);
  entry.tailPeriod = littleEndian16(bytes + 28);
  entry.deltaFlags = bytes[30];
  entry.blockSize = bytes[31];
  if (!readRegion(context, candidate.sourceRegion, hasRegions)) return false;
  // Just the start of the first stream is kept. The streams lie back to back, so with lengths 10,
  // 20 and 5 the third begins at this position plus 30.
  candidate.streamsPosition = containerCursor(context);
  for (int j = 0; j < kStreamCount; ++j) {
    if (!skipAhead(context, entry.streamLength[j])) return false;
  }
  return true;
}

bool readUpdate(EngineContext& context, bool quiet) {
  FileRecord& record = context.record.currentRecord;
  uint8_t bytes[kUpdateHeaderSize];
  if (!readContainer(context, bytes, sizeof bytes)) return false;
  UpdateHeader& header = record.update;
  header.newCrc = littleEndian32(bytes);
  header.newSize = littleEndian32(bytes + 4);
  header.newTimeStamp = littleEndian32(bytes + 8);
  header.updateReserved = littleEndian16(bytes + 12);
  header.candidateCount = static_cast<int16_t>(littleEndian16(bytes + 14));
  header.updateFlags = littleEndian16(bytes + 16);
  // One flag governs the new file's region and those of the candidates alike, so it has to be
  // known before the first of them is read.
  const bool hasRegions = (header.updateFlags & kUpdateHasRegions) != 0;
  if (!readRegion(context, record.newRegion, hasRegions)) return false;
  if (!readCountedName(context, context.record.currentRecord.name)) return false;
  // The name is checked now because candidates may take it over, but without the 8.3 warning. That
  // comes from acceptName at the end, after the warnings for the candidates.
  if (!isSafeRelativeName(context.record.currentRecord.name.view())) {
    context.record.refusedName = true;
    return false;
  }
  // More candidates than the table holds: the record is not one of ours.
  if (header.candidateCount > kMaxCandidates) return false;
  for (int i = 0; i < header.candidateCount; ++i) {
    if (!readCandidate(context, record.candidates[i], hasRegions, quiet)) return false;
  }
  return acceptName(context, context.record.currentRecord.name, quiet);
}

bool readNewFile(EngineContext& context, bool quiet) {
  FileRecord& record = context.record.currentRecord;
  if (!readCountedName(context, context.record.currentRecord.name)) return false;
  uint8_t bytes[kNewFileHeaderSize];
  // A short header or failed skip is only remembered here, so the name is still checked and
  // refusedName still set when the data is incomplete.
  bool complete = readContainer(context, bytes, sizeof bytes);
  if (complete) {
    record.newFile.dataSize = littleEndian32(bytes);
    record.newFile.newTimeStamp = littleEndian32(bytes + 4);
    record.newFile.newFileReserved = littleEndian16(bytes + 8);
    record.dataPosition = containerCursor(context);
    complete = skipAhead(context, record.newFile.dataSize);
  }
  // acceptName stands first because && would otherwise leave it out for an incomplete record.
  return acceptName(context, context.record.currentRecord.name, quiet) && complete;
}

bool readObsolete(EngineContext& context, bool quiet) {
  if (!readCountedName(context, context.record.currentRecord.name)) return false;
  return acceptName(context, context.record.currentRecord.name, quiet);
}

}  // namespace

// Whole components are compared, split at either slash, so "A\..\B" is refused while "A..B"
// passes. An empty name passes too; isUsableBackupFolderName excludes it separately.
bool isSafeRelativeName(std::string_view name) {
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '\\' && name[end] != '/') ++end;
    if (std::string_view(name.data() + start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isUsableBackupFolderName(std::string_view name) {
  if (name.empty() || !isSafeRelativeName(name)) return false;
  size_t start = 0;
  // The <= gives the part behind a trailing slash its own turn: for "BACK\" the second round
  // starts at 5, which equals the size, finds an empty component and refuses the name.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '\\' && name[end] != '/') ++end;
    const std::string_view component(name.data() + start, end - start);
    if (component.empty() || component == ".") return false;
    start = end + 1;
  }
  return true;
}

bool readRecord(EngineContext& context, RecordKind& kind, bool quiet) {
  context.record.refusedName = false;
  uint8_t kindByte = 0;
  if (!readContainer(context, &kindByte, 1)) return false;
  // The range is checked before the cast, so an unknown byte leaves `kind` and currentRecord as
  // they were.
  if (kindByte > static_cast<uint8_t>(RecordKind::Obsolete)) return false;
  kind = static_cast<RecordKind>(kindByte);
  context.record.currentRecord.kind = kind;
  switch (kind) {
    // End has no body, so currentRecord keeps the name and fields of the record before it and just
    // its kind changes.
    case RecordKind::End:
      return true;
    case RecordKind::Update:
      return readUpdate(context, quiet);
    case RecordKind::NewFile:
      return readNewFile(context, quiet);
    case RecordKind::Obsolete:
      return readObsolete(context, quiet);
  }
  return false;
}

}  // namespace ql
