// The pool of open files and the file and directory operations.
//
// Every file the applier touches goes through here. The pool is a fixed table
// of ten slots; a handle is a slot number (1 to 10) and 0 means "no file", so
// the rest of the program never holds a host handle. Ten is the peak of one
// rebuild step: the program's own file, the container, the step's source and
// output, and the five delta streams, plus one spare.
//
// No operation prints or stops the program: failures come back as a 0
// handle, false, or a non-zero seek code, and the caller picks the message.
#pragma once

#include <cstdint>

#include "dosfs/dos_string.h"
#include "platform/platform.h"

namespace ql {

using FileHandle = int32_t;

class FilePool {
 public:
  static constexpr int kSlotCount = 10;

  explicit FilePool(Platform& platform) : platform_(platform) {}
  FilePool(const FilePool&) = delete;
  FilePool& operator=(const FilePool&) = delete;

  Platform& platform() { return platform_; }

  // Marks every slot free. Called once at start-up.
  void resetPool();

  // Opens an existing file read-only. Returns 0 when it does not open or
  // when all ten slots are taken.
  FileHandle openExisting(const DosString& path);
  // The same, never through a link at the file's own name: for a change
  // made through the handle (see Platform::openOwnName).
  FileHandle openOwnName(const DosString& path);
  // Creates a new empty file, open for reading and writing. Returns 0 without
  // touching anything when a file of that name can be opened.
  FileHandle createNew(const DosString& path);
  // Like createNew, for a temporary file that is only ever reached through
  // its handle: the host may drop its name at once (see Platform), and
  // eraseClosed then leaves the name alone.
  FileHandle createTemporary(const DosString& path);
  // A read-only view of `file`'s bytes [start, start + length) as a file of
  // its own (see Platform::openSlice); 0 where the host has none. It has no
  // name, so eraseClosed leaves it alone. Asked only where kHostSlicesFiles.
  FileHandle openSlice(FileHandle file, int64_t start, uint32_t length);

  // True only when exactly `count` bytes were moved. A count of 0 succeeds.
  bool readExact(FileHandle handle, void* buffer, uint32_t count);
  bool writeExact(FileHandle handle, const void* buffer, uint32_t count);

  // The host's one-call inflate of a whole raw deflate stream from
  // `source` into the empty `output` (see Platform::inflateWhole).
  WholeInflate inflateWhole(FileHandle source, int64_t start, uint32_t length,
                            FileHandle output, uint32_t outputLength, const InflatePlan& plan,
                            uint32_t& crc);

  // Size and position as signed 32-bit values. A file of 2 GiB or more, or
  // one whose size cannot be told, reports -1, which matches no size.
  int32_t fileSize(FileHandle handle);
  int32_t filePosition(FileHandle handle);
  // Returns 0 on success, a non-zero error number otherwise.
  int32_t seekTo(FileHandle handle, int64_t position);
  // A hint that a read at `position` follows soon (Platform::prefetchBytes).
  // Given only where kHostPrefetches.
  void prefetch(FileHandle handle, int32_t position);
  // Reads `count` bytes at `position` without moving the file's position
  // (Platform::readAt): a helper thread may call it while the file stays
  // open, since it changes nothing in the pool. Asked only where
  // kHostScansAhead.
  bool readAt(FileHandle handle, int64_t position, void* buffer, uint32_t count);

  // Frees the slot first, then closes the host handle. The slot keeps its
  // path for eraseClosed.
  void closeFile(FileHandle handle);
  // Deletes the file that a just-closed handle named.
  bool eraseClosed(FileHandle handle);
  // Stamps an open file with a DOS packed date and time.
  bool setFileDateTime(FileHandle handle, uint32_t dosDateTime);
  // Makes an open file's content durable.
  bool syncFile(FileHandle handle);
  // Makes the names in a directory durable, after renames into it.
  bool syncDirectory(const DosString& path);
  // Both syncs may still be under way when they return: this waits for all
  // of them, and is false when one failed since the last wait.
  bool finishSyncs();

  // Clears the attributes (so read-only files can go), then deletes.
  bool deleteFile(const DosString& path);
  // Fails when the new name exists or the old file is missing.
  bool renameFile(const DosString& from, const DosString& to);
  // A second name for an existing file; false where there are no hard links.
  bool linkFile(const DosString& existing, const DosString& newName);
  // Takes away a name that linkFile gave, leaving the attributes alone:
  // they belong to the file, which keeps its other name.
  bool removeLink(const DosString& path);
  // Moves `from` over an existing `to` in one step; false where the host
  // cannot.
  bool replaceFile(const DosString& from, const DosString& to);
  // True when the path opens as a file for reading; directories give false.
  bool fileExists(const DosString& path);
  bool isDirectory(const DosString& path);
  // True when a file (not a directory) of that name is there, also one that
  // cannot be opened right now: a failed open alone does not prove a file
  // missing.
  bool nameExists(const DosString& path);
  DirectoryMade makeDirectory(const DosString& path);
  // See Platform::removeFolderTree.
  bool removeFolderTree(const DosString& path);
  // Failure (not empty, missing) is the normal case and is not reported.
  void removeDirectory(const DosString& path);

  // True when anything at all stands at the name, links not followed.
  bool nameTaken(const DosString& path);
  // A directory itself, not a link to one.
  bool isRealDirectory(const DosString& path);
  // Both names lead to one file: removing one removes the other.
  bool sameFile(const DosString& first, const DosString& second);
  // Permission bits (and, where allowed, owner and group) of `model`; see
  // Platform::copyFileMode.
  AttributeCopy copyFileMode(const DosString& model, const DosString& path, bool privileges);
  // Extended attributes of `model`; see Platform::copyExtendedAttributes.
  AttributeCopy copyExtendedAttributes(const DosString& model, const DosString& path, bool privileges);
  bool addExecuteBits(const DosString& path, uint8_t bits);
  // The exclusive lock of a directory; see Platform::lockDirectory.
  int lockDirectory(const DosString& path, bool wait);
  void unlockDirectory(int lock);

  // Number of slots in use; for tests and for the end-of-run close.
  int slotsInUse() const;

 private:
  struct Slot {
    bool inUse = false;
    int hostHandle = -1;
    DosString path;
  };

  int takeSlot();
  FileHandle open(const DosString& path, bool ownName);
  FileHandle create(const DosString& path, bool temporary);
  FileHandle fillSlot(int number, int host, const DosString& path);
  Slot* slotOf(FileHandle handle);

  Platform& platform_;
  Slot slots_[kSlotCount];
};

}  // namespace ql
