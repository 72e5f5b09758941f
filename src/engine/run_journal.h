// Writing and reading the journal of a root's temporary folder (format and
// names in common/run_journal_format.h).
#pragma once

#include <cstdint>

#include "common/run_journal_format.h"
#include "container/patch_state.h"
#include "dosfs/file_pool.h"

namespace ql {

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
  OtherRoot,   // a whole journal of this patch for another root or kind
  OtherPatch,  // a whole journal of another patch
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

// The path of the temporary folder numbered `n` in `directory` ("PATCHn.TMP").
DosString numberedTempFolder(const DosString& directory, int32_t n);

// Deletes the file `name` in `folder`, ignoring the outcome.
void deleteFileIn(FilePool& pool, const DosString& folder, const char* name);

}  // namespace ql
