// The journal a run keeps in each root's temporary folder, so that a later
// run of the same patch can tell an interrupted run's folder from anybody
// else's, put back what it left moved, and remove the folder.
//
// Two files, both in the one format below:
// - the folder stamp, "QLSTAMP.JNL", written and synced as soon as the
//   folder is made, before anything is staged in it; it lists no records;
// - the moving list, "QLMOVES.JNL", written and synced before the apply
//   pass, listing the records whose target files the apply pass is about to
//   move.
//
// Format (integers little-endian):
//   0  4  magic "QLJ1"
//   4  1  kind: 1 folder stamp, 2 moving list
//   5  1  0
//   6  2  root index
//   8  4  payload length, as the patch file's trailer gives it
//  12  4  container length (bytes of inflated patch data)
//  16  4  container CRC-32 (raw register over all those bytes)
//  20 4n  record indices (container order, ascending)
//  then   4  n, the number of record indices
//         4  CRC-32 (raw register) of every byte before it
// A file of any other length, or whose count or checksum does not agree, is
// torn: a run died while writing it.
#pragma once

#include <cstdint>

#include "container/patch_state.h"
#include "dosfs/file_pool.h"

namespace ql {

inline constexpr const char* kFolderStampName = "QLSTAMP.JNL";
inline constexpr const char* kMovingListName = "QLMOVES.JNL";

enum class JournalKind : uint8_t { FolderStamp = 1, MovingList = 2 };

// Writes one journal front to back through a fixed buffer.
class JournalWriter {
 public:
  // Creates the file `name` in `folder` and writes the header. False when
  // it cannot.
  bool begin(FilePool& pool, const DosString& folder, const char* name, JournalKind kind,
             int16_t rootIndex, const PatchIdentity& identity);
  bool isOpen() const { return file_ != 0; }
  void add(uint32_t recordIndex);
  // Writes the trailer, syncs and closes; true only when every byte was
  // written and the sync asked for. The sync may end later: whoever relies
  // on the journal waits for it with FilePool::finishSyncs.
  bool finish();
  // Closes without a trailer: the file stays torn, as a crash would leave it.
  void abandon();

 private:
  void put(const uint8_t* bytes, uint32_t count);
  void flush();

  static constexpr uint32_t kBufferSize = 256;
  FilePool* pool_ = nullptr;
  FileHandle file_ = 0;
  bool failed_ = false;
  uint32_t crc_ = 0;
  uint32_t count_ = 0;
  uint32_t used_ = 0;
  uint8_t buffer_[kBufferSize] = {};
};

enum class JournalCheck : uint8_t {
  Missing,     // no such file
  Foreign,     // a file of that name that is no journal at all
  Torn,        // a journal whose writing never ended
  OtherPatch,  // a whole journal of another patch, root or kind
  Ours         // a whole journal of the kind, root and patch asked for
};

// Reads one journal: open() checks all of it, next() hands out its records.
class JournalReader {
 public:
  // Opens and checks the file `name` in `folder`.
  JournalCheck open(FilePool& pool, const DosString& folder, const char* name, JournalKind kind,
                    int16_t rootIndex, const PatchIdentity& identity);
  bool isOpen() const { return file_ != 0; }
  // The next record index, ascending; false after the last.
  bool next(uint32_t& recordIndex);
  void close();

 private:
  JournalCheck verify(JournalKind kind, int16_t rootIndex, const PatchIdentity& identity);

  FilePool* pool_ = nullptr;
  FileHandle file_ = 0;
  uint32_t left_ = 0;
};

// Deletes the file `name` in `folder`, ignoring the outcome.
void deleteFileIn(FilePool& pool, const DosString& folder, const char* name);

}  // namespace ql
