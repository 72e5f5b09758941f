/*
 * Stores a list of record indexes in a file that can later show it is complete and belongs to the
 * same patch, root and kind. The file holds a header, the 4-byte indexes, their count and a
 * checksum over everything before it. A writer goes through begin, add as often as needed, then
 * finish or abandon; write errors are gathered on the way and reported by finish. The reader's
 * open checks the entire file first, and next yields nothing from a journal that failed.
 */
#include "engine/run_journal.h"

#include "common/little_endian.h"
#include "dosfs/path_helpers.h"
#include "engine/crc32.h"

namespace ql {
namespace {

// True when the bytes present are the start of the magic: what a run that
// died early in writing the header leaves.
bool startsLikeMagic(const uint8_t* bytes, uint32_t count) {
  // Both limits are needed: a short file is compared only as far as it goes, and a longer one only
  // over the magic. A count of 0 matches.
  for (uint32_t i = 0; i < count && i < sizeof kJournalMagic; ++i) {
    if (bytes[i] != kJournalMagic[i]) return false;
  }
  return true;
}

}  // namespace

bool JournalWriter::begin(FilePool& pool, const DosString& folder, const char* name,
                          JournalKind kind, int16_t rootIndex, const PatchIdentity& identity) {
  pool_ = &pool;
  // The state is reset for each journal, so one writer can serve several in turn and an earlier
  // failure does not carry over.
  failed_ = false;
  crc_ = kCrcStart;
  count_ = 0;
  used_ = 0;
  file_ = pool.createNew(joinPath(folder, name));
  if (file_ == 0) return false;
  uint8_t header[kJournalHeaderSize] = {};
  for (uint32_t i = 0; i < sizeof kJournalMagic; ++i) header[i] = kJournalMagic[i];
  header[kJournalKindAt] = static_cast<uint8_t>(kind);
  // A negative root index survives the unsigned field: -1 is stored as 0xFFFF, and verify casts it
  // back to -1.
  putLittleEndian16(header + kJournalRootAt, static_cast<uint16_t>(rootIndex));
  putLittleEndian32(header + kJournalPayloadLengthAt, identity.payloadLength);
  putLittleEndian32(header + kJournalContainerLengthAt, identity.containerLength);
  putLittleEndian32(header + kJournalContainerCrcAt, identity.containerCrc);
  // The header goes through put so that the checksum covers it. It may still sit in the buffer
  // when begin returns true, so a failure to write it shows up in finish.
  put(header, kJournalHeaderSize);
  return true;
}

void JournalWriter::add(uint32_t recordIndex) {
  uint8_t bytes[4];
  putLittleEndian32(bytes, recordIndex);
  put(bytes, sizeof bytes);
  ++count_;
}

void JournalWriter::put(const uint8_t* bytes, uint32_t count) {
  crc_ = crcUpdate(bytes, static_cast<int32_t>(count), crc_);
  for (uint32_t i = 0; i < count; ++i) {
    // The buffer is emptied only when another byte needs room, so up to 256 bytes wait in memory
    // until the next put or finish.
    if (used_ == kBufferSize) flush();
    buffer_[used_++] = bytes[i];
  }
}

void JournalWriter::flush() {
  // A failure is kept until finish, and the buffer is emptied all the same, so later calls to add
  // still have room.
  if (used_ > 0 && !pool_->writeExact(file_, buffer_, used_)) failed_ = true;
  used_ = 0;
}

bool JournalWriter::finish() {
  if (file_ == 0) return false;
  uint8_t trailer[kJournalTrailerSize];
  putLittleEndian32(trailer, count_);
  // The count is added to the checksum before the checksum is stored, matching the order in which
  // verify reads them.
  crc_ = crcUpdate(trailer, 4, crc_);
  putLittleEndian32(trailer + 4, crc_);
  // The trailer is copied without put, which would run its bytes through the checksum a second
  // time.
  for (uint8_t byte : trailer) {
    if (used_ == kBufferSize) flush();
    buffer_[used_++] = byte;
  }
  flush();
  // Whatever depends on the journal comes after it, so it must reach the
  // disk; the callers wait for that before they go on.
  const bool synced = !failed_ && pool_->syncFile(file_);
  // The file is closed whether or not the writes succeeded, but after the sync, which needs the
  // open handle.
  pool_->closeFile(file_);
  file_ = 0;
  return synced;
}

void JournalWriter::abandon() {
  if (file_ != 0) pool_->closeFile(file_);
  file_ = 0;
}

JournalCheck JournalReader::open(FilePool& pool, const DosString& folder, const char* name,
                                 JournalKind kind, int16_t rootIndex,
                                 const PatchIdentity& identity) {
  close();
  pool_ = &pool;
  const DosString path = joinPath(folder, name);
  file_ = pool.openExisting(path);
  // A name that exists but cannot be opened as a file counts as Foreign, so it is not mistaken for
  // a free name.
  if (file_ == 0) return pool.nameExists(path) ? JournalCheck::Foreign : JournalCheck::Missing;
  const JournalCheck check = verify(kind, rootIndex, identity);
  if (check != JournalCheck::Ours) close();
  return check;
}

// Reads the whole file once for its checksum, then stands at the first
// record index.
JournalCheck JournalReader::verify(JournalKind kind, int16_t rootIndex,
                                   const PatchIdentity& identity) {
  const int32_t size = pool_->fileSize(file_);
  uint8_t header[kJournalHeaderSize];
  // A negative size is taken as 0, so the cast cannot turn it into a huge read length.
  const uint32_t headerPart = size < static_cast<int32_t>(kJournalHeaderSize)
                                  ? static_cast<uint32_t>(size < 0 ? 0 : size)
                                  : kJournalHeaderSize;
  if (!pool_->readExact(file_, header, headerPart)) return JournalCheck::Foreign;
  if (!startsLikeMagic(header, headerPart)) return JournalCheck::Foreign;
  // The length test comes first because the subtraction after it is unsigned and would wrap for a
  // shorter file.
  if (size < static_cast<int32_t>(kJournalHeaderSize + kJournalTrailerSize) ||
      (static_cast<uint32_t>(size) - kJournalHeaderSize - kJournalTrailerSize) % kJournalEntrySize != 0) {
    return JournalCheck::Torn;
  }
  uint32_t crc = crcUpdate(header, kJournalHeaderSize, kCrcStart);
  uint8_t chunk[256];
  // Everything between the header and the stored checksum: with three indexes that is 12 bytes
  // plus the 4 of the count, so 16.
  uint32_t remaining = static_cast<uint32_t>(size) - kJournalHeaderSize - 4;
  uint8_t last[4] = {};
  while (remaining > 0) {
    const uint32_t count = remaining < sizeof chunk ? remaining : sizeof chunk;
    if (!pool_->readExact(file_, chunk, count)) return JournalCheck::Torn;
    crc = crcUpdate(chunk, static_cast<int32_t>(count), crc);
    // The count is the last four bytes before the checksum.
    for (uint32_t i = 0; i < count; ++i) {
      last[0] = last[1];
      last[1] = last[2];
      last[2] = last[3];
      last[3] = chunk[i];
    }
    remaining -= count;
  }
  uint8_t stored[4];
  if (!pool_->readExact(file_, stored, 4) || littleEndian32(stored) != crc) return JournalCheck::Torn;
  const uint32_t entries =
      (static_cast<uint32_t>(size) - kJournalHeaderSize - kJournalTrailerSize) / kJournalEntrySize;
  // The count must also agree with the number worked out from the file's length.
  if (littleEndian32(last) != entries) return JournalCheck::Torn;
  const int16_t storedRoot = static_cast<int16_t>(littleEndian16(header + kJournalRootAt));
  const bool samePatch =
      littleEndian32(header + kJournalPayloadLengthAt) == identity.payloadLength &&
      littleEndian32(header + kJournalContainerLengthAt) == identity.containerLength &&
      littleEndian32(header + kJournalContainerCrcAt) == identity.containerCrc;
  // The patch is compared before the root and kind, so OtherRoot implies that the patch matched.
  if (!samePatch) return JournalCheck::OtherPatch;
  if (header[kJournalKindAt] != static_cast<uint8_t>(kind) || storedRoot != rootIndex) {
    return JournalCheck::OtherRoot;
  }
  // The checksum pass left the position at the end of the file, so it must go back before next can
  // read the first index.
  if (pool_->seekTo(file_, kJournalHeaderSize) != 0) return JournalCheck::Torn;
  left_ = entries;
  return JournalCheck::Ours;
}

bool JournalReader::next(uint32_t& recordIndex) {
  if (file_ == 0 || left_ == 0) return false;
  uint8_t bytes[4];
  if (!pool_->readExact(file_, bytes, sizeof bytes)) {
    // A failed read ends the list for good: later calls return false without touching the file,
    // and recordIndex keeps its value.
    left_ = 0;
    return false;
  }
  --left_;
  recordIndex = littleEndian32(bytes);
  return true;
}

// May be called repeatedly, since the handle is cleared; open relies on this to drop an earlier
// journal first.
void JournalReader::close() {
  if (file_ != 0) pool_->closeFile(file_);
  file_ = 0;
  left_ = 0;
}

DosString numberedTempFolder(const DosString& directory, int32_t n) {
  DosString name(kTempFolderPrefix);
  name.append(intToDecimal(n));
  name.append(kTempFolderSuffix);
  return joinPath(directory, name);
}

void deleteFileIn(FilePool& pool, const DosString& folder, const char* name) {
  pool.deleteFile(joinPath(folder, name));
}

}  // namespace ql
