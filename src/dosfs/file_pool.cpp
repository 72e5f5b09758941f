/*
 * Turns small slot numbers into host file handles and passes file and directory work on to the
 * Platform. An open takes a slot, makes the host call and lets fillSlot record the result; the
 * calls that work on an open file go back from the number to the slot through slotOf and refuse
 * one that is not in use. Operations on names need no slot, except fileExists, which tries a real
 * open. Slot numbers are reused, lowest first, so a number kept after closeFile may soon stand for
 * another file.
 */
#include "dosfs/file_pool.h"

#include <cstdint>

namespace ql {
namespace {

// One call moves at most what a 16-bit DOS count can say.
constexpr uint32_t kMaxTransfer = 0xFFFF;

// A cut path names another file than the caller meant, so it is never used.
bool usablePath(const DosString& path) { return !path.wasCut() && !path.empty(); }

// Folds a 64-bit host answer into the signed 32-bit range: 2147483647 passes, while 2147483648 and
// any negative value give -1.
int32_t toDosLength(int64_t value) {
  return (value < 0 || value > INT32_MAX) ? -1 : static_cast<int32_t>(value);
}

}  // namespace

// Forgets the host handles without closing them, so files still open have to go through closeFile
// first. The kept paths are emptied too, which leaves eraseClosed nothing to delete.
void FilePool::resetPool() {
  for (Slot& slot : slots_) slot = Slot();
}

// The lowest free slot, taken; 0 when all ten are in use.
int FilePool::takeSlot() {
  for (int i = 0; i < kSlotCount; ++i) {
    if (!slots_[i].inUse) {
      // Marked before the host call is made; fillSlot takes the mark back when that call fails.
      // Index 0 becomes handle 1, which keeps 0 free to mean no file.
      slots_[i].inUse = true;
      return i + 1;
    }
  }
  return 0;
}

// Only the low 16 bits of a handle select the slot, as callers may widen it.
FilePool::Slot* FilePool::slotOf(FileHandle handle) {
  // 0x10003 selects slot 3. A handle of -1 becomes 65535 and falls outside the range, as 0 does.
  // Free slots are returned as well, because eraseClosed needs them, so callers test inUse
  // themselves.
  const int number = static_cast<int>(handle & 0xFFFF);
  if (number < 1 || number > kSlotCount) return nullptr;
  return &slots_[number - 1];
}

FileHandle FilePool::openExisting(const DosString& path) { return open(path, false); }

FileHandle FilePool::openOwnName(const DosString& path) { return open(path, true); }

FileHandle FilePool::open(const DosString& path, bool ownName) {
  // Tested before a slot is taken, so a refusal has nothing to give back.
  if (!usablePath(path)) return 0;
  const int number = takeSlot();
  if (number == 0) return 0;
  const int host = ownName ? platform_.openOwnName(path.c_str()) : platform_.openReadOnly(path.c_str());
  return fillSlot(number, host, path);
}

FileHandle FilePool::createNew(const DosString& path) { return create(path, false); }

FileHandle FilePool::createTemporary(const DosString& path) { return create(path, true); }

FileHandle FilePool::openSlice(FileHandle file, int64_t start, uint32_t length) {
  Slot* whole = slotOf(file);
  if (whole == nullptr || !whole->inUse) return 0;
  const int number = takeSlot();
  if (number == 0) return 0;
  // The empty path also overwrites the name left by the slot's last file, which eraseClosed would
  // otherwise still find.
  return fillSlot(number, platform_.openSlice(whole->hostHandle, start, length), DosString());
}

FileHandle FilePool::create(const DosString& path, bool temporary) {
  // The trial open in fileExists needs a free slot of its own. With all ten in use it reports
  // false even for a file that is there, but takeSlot then fails too and nothing is created.
  if (!usablePath(path) || fileExists(path)) return 0;
  const int number = takeSlot();
  if (number == 0) return 0;
  const int host = temporary ? platform_.createTemporary(path.c_str())
                             : platform_.createExclusive(path.c_str());
  // A dropped name may be another run's file by the time this one ends.
  return fillSlot(number, host, temporary && platform_.dropsTemporaryNames() ? DosString() : path);
}

// The slot that takeSlot gave holds the host's handle from here on; when
// the host call failed (a negative handle) the slot is free again.
FileHandle FilePool::fillSlot(int number, int host, const DosString& path) {
  Slot& slot = slots_[number - 1];
  // Only the mark is undone here: the path of the slot's earlier file stays in place.
  if (host < 0) {
    slot.inUse = false;
    return 0;
  }
  slot.hostHandle = host;
  slot.path = path;
  return number;
}

bool FilePool::readExact(FileHandle handle, void* buffer, uint32_t count) {
  // Decided before the handle is looked at, so a count of 0 succeeds even on a closed or invalid
  // handle.
  if (count == 0) return true;
  Slot* slot = slotOf(handle);
  // A larger count is refused, not split: 65535 bytes may pass, 65536 fail before the host is
  // asked. Callers such as copyBytes therefore need a chunk size within that limit.
  if (slot == nullptr || !slot->inUse || count > kMaxTransfer) return false;
  // A short read counts as failure: with 100 bytes asked for and 60 left, 60 is not 100 and the
  // result is false, though the buffer may already have changed.
  return platform_.readBytes(slot->hostHandle, buffer, count) ==
         static_cast<int32_t>(count);
}

bool FilePool::writeExact(FileHandle handle, const void* buffer, uint32_t count) {
  if (count == 0) return true;
  Slot* slot = slotOf(handle);
  if (slot == nullptr || !slot->inUse || count > kMaxTransfer) return false;
  return platform_.writeBytes(slot->hostHandle, buffer, count) ==
         static_cast<int32_t>(count);
}

WholeInflate FilePool::inflateWhole(FileHandle source, int64_t start, uint32_t length,
                                   FileHandle output, uint32_t outputLength,
                                   const InflatePlan& plan, uint32_t& crc) {
  Slot* in = slotOf(source);
  Slot* out = slotOf(output);
  if (in == nullptr || !in->inUse || out == nullptr || !out->inUse) {
    // Neither file nor crc has been touched at this point.
    return WholeInflate::Unsupported;
  }
  return platform_.inflateWhole(in->hostHandle, start, length, out->hostHandle, outputLength, plan, &crc);
}

int32_t FilePool::fileSize(FileHandle handle) {
  Slot* slot = slotOf(handle);
  if (slot == nullptr || !slot->inUse) return -1;
  return toDosLength(platform_.fileSize(slot->hostHandle));
}

int32_t FilePool::filePosition(FileHandle handle) {
  Slot* slot = slotOf(handle);
  if (slot == nullptr || !slot->inUse) return -1;
  return toDosLength(platform_.filePosition(slot->hostHandle));
}

int32_t FilePool::seekTo(FileHandle handle, int64_t position) {
  Slot* slot = slotOf(handle);
  if (slot == nullptr || !slot->inUse) return 6;  // DOS: invalid handle
  if (position < 0 || position > INT32_MAX) return 1;
  return platform_.seekTo(slot->hostHandle, position) ? 0 : 1;
}

void FilePool::prefetch(FileHandle handle, int32_t position) {
  const Slot* slot = slotOf(handle);
  if (slot != nullptr && slot->inUse) platform_.prefetchBytes(slot->hostHandle, position);
}

// Has neither the 65535 limit nor the zero-count shortcut of readExact: a count of 0 still needs
// an open handle.
bool FilePool::readAt(FileHandle handle, int64_t position, void* buffer, uint32_t count) {
  const Slot* slot = slotOf(handle);
  return slot != nullptr && slot->inUse && platform_.readAt(slot->hostHandle, position, buffer, count);
}

void FilePool::closeFile(FileHandle handle) {
  Slot* slot = slotOf(handle);
  if (slot == nullptr || !slot->inUse) return;
  // A second close of the same number finds the mark gone and does nothing, as long as no other
  // open has taken the slot in between.
  slot->inUse = false;
  platform_.closeHandle(slot->hostHandle);
  slot->hostHandle = -1;
}

// Works only on a free slot, the reverse of the other handle calls. It must follow closeFile
// before any other open, fileExists included: that may reuse the slot and leave its own path
// there, and this would then delete the wrong file.
bool FilePool::eraseClosed(FileHandle handle) {
  Slot* slot = slotOf(handle);
  if (slot == nullptr || slot->inUse || !usablePath(slot->path)) return false;
  return platform_.deleteFile(slot->path.c_str());
}

bool FilePool::setFileDateTime(FileHandle handle, uint32_t dosDateTime) {
  Slot* slot = slotOf(handle);
  if (slot == nullptr || !slot->inUse) return false;
  return platform_.setFileTime(slot->hostHandle, dosDateTime);
}

bool FilePool::syncFile(FileHandle handle) {
  Slot* slot = slotOf(handle);
  if (slot == nullptr || !slot->inUse) return false;
  return platform_.syncHandle(slot->hostHandle);
}

bool FilePool::syncDirectory(const DosString& path) {
  return usablePath(path) && platform_.syncDirectory(path.c_str());
}

bool FilePool::finishSyncs() { return platform_.finishSyncs(); }

bool FilePool::deleteFile(const DosString& path) {
  if (!usablePath(path)) return false;
  // The result is ignored because the delete decides. If the delete fails, the attributes stay
  // cleared.
  platform_.setAttributes(path.c_str(), 0);  // a read-only file may go too
  return platform_.deleteFile(path.c_str());
}

bool FilePool::renameFile(const DosString& from, const DosString& to) {
  if (!usablePath(from) || !usablePath(to)) return false;
  return platform_.renameFile(from.c_str(), to.c_str());
}

bool FilePool::linkFile(const DosString& existing, const DosString& newName) {
  if (!usablePath(existing) || !usablePath(newName)) return false;
  return platform_.linkFile(existing.c_str(), newName.c_str());
}

bool FilePool::removeLink(const DosString& path) {
  return usablePath(path) && platform_.deleteFile(path.c_str());
}

bool FilePool::replaceFile(const DosString& from, const DosString& to) {
  if (!usablePath(from) || !usablePath(to)) return false;
  return platform_.replaceFile(from.c_str(), to.c_str());
}

// Borrows a slot for a moment, so a full pool makes it false; nameExists asks for the attributes
// instead and needs none.
bool FilePool::fileExists(const DosString& path) {
  const FileHandle handle = openExisting(path);
  if (handle == 0) return false;
  closeFile(handle);
  return true;
}

bool FilePool::isDirectory(const DosString& path) {
  uint8_t attributes = 0;
  if (!usablePath(path) || !platform_.getAttributes(path.c_str(), &attributes)) {
    // Discards whatever a failed call may have left in the variable, so a failure reads as not a
    // directory.
    attributes = 0;
  }
  return (attributes & kAttributeDirectory) != 0;
}

bool FilePool::nameExists(const DosString& path) {
  uint8_t attributes = 0;
  return usablePath(path) && platform_.getAttributes(path.c_str(), &attributes) &&
         (attributes & kAttributeDirectory) == 0;
}

bool FilePool::removeFolderTree(const DosString& path) {
  return usablePath(path) && platform_.removeFolderTree(path.c_str());
}

DirectoryMade FilePool::makeDirectory(const DosString& path) {
  return usablePath(path) ? platform_.makeDirectory(path.c_str()) : DirectoryMade::Refused;
}

void FilePool::removeDirectory(const DosString& path) {
  if (usablePath(path)) platform_.removeDirectory(path.c_str());
}

bool FilePool::nameTaken(const DosString& path) {
  return usablePath(path) && platform_.nameTaken(path.c_str());
}

bool FilePool::isRealDirectory(const DosString& path) {
  return usablePath(path) && platform_.isRealDirectory(path.c_str());
}

bool FilePool::sameFile(const DosString& first, const DosString& second) {
  return usablePath(first) && usablePath(second) &&
         platform_.sameFile(first.c_str(), second.c_str());
}

AttributeCopy FilePool::copyFileMode(const DosString& model, const DosString& path, bool privileges) {
  if (!usablePath(model) || !usablePath(path)) return AttributeCopy::Refused;
  return platform_.copyFileMode(model.c_str(), path.c_str(), privileges);
}

AttributeCopy FilePool::copyExtendedAttributes(const DosString& model, const DosString& path,
                                               bool privileges) {
  if (!usablePath(model) || !usablePath(path)) return AttributeCopy::Refused;
  return platform_.copyExtendedAttributes(model.c_str(), path.c_str(), privileges);
}

bool FilePool::addExecuteBits(const DosString& path, uint8_t bits) {
  return usablePath(path) && platform_.addExecuteBits(path.c_str(), bits);
}

// The number is the host's own lock, not a pool handle: it takes no slot and goes back through
// unlockDirectory, not closeFile. An unusable path gives -1.
int FilePool::lockDirectory(const DosString& path, bool wait) {
  return usablePath(path) ? platform_.lockDirectory(path.c_str(), wait) : -1;
}

void FilePool::unlockDirectory(int lock) { platform_.unlockDirectory(lock); }

int FilePool::slotsInUse() const {
  int count = 0;
  for (const Slot& slot : slots_) count += slot.inUse ? 1 : 0;
  return count;
}

}  // namespace ql
