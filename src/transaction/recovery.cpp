#include "container/container_reader.h"
#include "dosfs/file_presence.h"
#include "dosfs/path_helpers.h"
#include "engine/pass_driver.h"
#include "shell/messages.h"
#include "transaction/directory_sync.h"
#include "transaction/record_paths.h"
#include "transaction/transaction_passes.h"

namespace ql {
namespace {

// PATCHn.TMP names are taken lowest first, but a folder removed since can
// leave a gap; the look stops only after this many missing names in a row.
constexpr int kMissingNamesInARow = 4;

// A run that died before its folder stamp was whole had staged nothing yet:
// the torn stamp goes, and the folder with it when nothing else is in it.
// A folder that is not empty, or that holds anybody else's file of the
// stamp's name, stays as it is.
void removeUnstampedFolder(FilePool& pool, const DosString& folder, JournalCheck stamp) {
  if (stamp == JournalCheck::Torn) deleteFileIn(pool, folder, kFolderStampName);
  if (stamp == JournalCheck::Torn || stamp == JournalCheck::Missing) pool.removeDirectory(folder);
}

// Steps the stale moving list up to `recordIndex`; true when it names it.
bool staleListNames(TransactionState& transaction, uint32_t recordIndex) {
  while (transaction.staleMoveAhead && transaction.staleMove < recordIndex) {
    transaction.staleMoveAhead = transaction.staleMoves.next(transaction.staleMove);
  }
  return transaction.staleMoveAhead && transaction.staleMove == recordIndex;
}

// The interrupted run was moving this record's target. If the target is
// missing now, the run died between moving it into the backup folder and
// putting the new version in its place (or, in a rollback, between the
// two renames): the backup copy is the target's own file, and it goes back.
// If the backup copy is the target under a second name, the run died
// between linking it and renaming the new version over it: that name goes,
// so that the target's place in the backup folder is free again.
void returnMovedTarget(TransactionContext& context, const FileRecord& record) {
  FilePool& pool = context.pool;
  const DosString target = targetPath(context.roots, record);
  const DosString backup = backupPath(context.roots, record);
  if (present(pool, target)) {
    // Real directories all the way, so the two names are two entries; the
    // levels are all there, so they are only looked at.
    if (kHostLinksFiles && present(pool, backup) && makeRealBackupDirectories(context, record, false) == BackupPlace::Ready &&
        pool.sameFile(backup, target)) {
      pool.removeLink(backup);
    }
    return;
  }
  if (!present(pool, backup)) return;
  makeDirectoriesAlong(pool, target);
  if (!pool.renameFile(backup, target)) return;
  // Back in its place for good before the journal that told of it goes.
  syncDirectoryOf(context, target);
  removeEmptyDirectoriesBelow(pool, backup, context.roots.currentTargetDir);
}

bool sameBytes(const uint8_t* a, const uint8_t* b, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether the target holds exactly the current NewFile record's content;
// the container cursor is where it was afterwards.
bool holdsStoredContent(TransactionContext& context, const FileRecord& record,
                        const DosString& target) {
  FilePool& pool = context.pool;
  const FileHandle file = pool.openExisting(target);
  if (file == 0) return false;
  const int32_t size = pool.fileSize(file);
  const int32_t cursor = pool.filePosition(context.patch.containerFile);
  bool same = size >= 0 && static_cast<uint32_t>(size) == record.newFile.dataSize &&
              pool.seekTo(context.patch.containerFile, record.dataPosition) == 0;
  uint8_t onDisk[1024];
  uint8_t stored[1024];
  for (uint32_t left = record.newFile.dataSize; same && left > 0;) {
    const uint32_t count = left < sizeof onDisk ? left : sizeof onDisk;
    same = pool.readExact(file, onDisk, count) && readContainer(context, stored, count) &&
           sameBytes(onDisk, stored, count);
    left -= count;
  }
  pool.closeFile(file);
  pool.seekTo(context.patch.containerFile, cursor);
  return same;
}

}  // namespace

bool TransactionPasses::openStaleFolder(int16_t rootIndex) {
  TransactionState& transaction = context_.transaction;
  FilePool& pool = context_.pool;
  if (transaction.scanRoot != rootIndex) {
    transaction.scanRoot = rootIndex;
    transaction.scanNext = 0;
  }
  const PatchIdentity& identity = context_.patch.identity;
  for (int missing = 0; missing < kMissingNamesInARow;) {
    const DosString folder =
        numberedTempFolder(context_.roots.currentTargetDir, transaction.scanNext++);
    if (!pool.isDirectory(folder)) {
      ++missing;
      continue;
    }
    missing = 0;
    JournalReader stampReader;
    const JournalCheck stamp = stampReader.open(pool, folder, kFolderStampName,
                                                JournalKind::FolderStamp, rootIndex, identity);
    stampReader.close();
    const JournalCheck moves =
        transaction.staleMoves.open(pool, folder, kMovingListName,
                                    JournalKind::MovingList, rootIndex, identity);
    if (stamp == JournalCheck::Ours || moves == JournalCheck::Ours) {
      transaction.staleFolder = folder;
      transaction.staleMoveAhead = transaction.staleMoves.next(transaction.staleMove);
      return true;
    }
    // A run of another patch died here; no run of it is going on now, as
    // this run holds the directory's lock. Its journal names records of a
    // container this run does not have, so nothing in the tree is touched
    // on its word: a backup name that it left linked to its target gives
    // way when this run's apply pass reaches that record. Its folder, its
    // staged files and its journal go, as its own cleanup would do.
    if (kHostRemovesFolderTrees &&
        (stamp == JournalCheck::OtherPatch || moves == JournalCheck::OtherPatch)) {
      transaction.staleMoves.close();
      pool.removeFolderTree(folder);
      continue;
    }
    if (moves == JournalCheck::Missing) removeUnstampedFolder(pool, folder, stamp);
  }
  return false;
}

// Puts back what the interrupted run left moved, and deletes what it staged.
MessageCode TransactionPasses::recoverRecord(int16_t, uint32_t recordIndex,
                                             const FileRecord& record) {
  TransactionState& transaction = context_.transaction;
  const RecordKind kind = record.kind;
  if (staleListNames(transaction, recordIndex)) {
    returnMovedTarget(context_, record);
    // An Update whose target is new already is found so by the check pass;
    // a new file has no such test, so it is noted here.
    if (kind == RecordKind::NewFile &&
        holdsStoredContent(context_, record, targetPath(context_.roots, record))) {
      transaction.placedBefore.set(recordIndex);
    }
  }
  if (kind == RecordKind::Update || kind == RecordKind::NewFile) {
    const DosString staged = joinPath(transaction.staleFolder, record.name);
    // A link, or a file with a second name elsewhere, is none that the
    // interrupted run staged: it stays, and the user is told.
    if (kHostLinksFiles && context_.pool.platform().foreignName(staged.c_str())) {
      context_.console.writeLine(
          context_.console.expandText(fixedText(FixedText::ForeignStagedName)).view(),
          OutputRoute::Shared);
      return msg::Ok;
    }
    context_.pool.deleteFile(staged);
    removeEmptyDirectoriesBelow(context_.pool, staged, context_.roots.currentTargetDir);
  }
  return msg::Ok;
}

void TransactionPasses::closeStaleFolder(int16_t) {
  TransactionState& transaction = context_.transaction;
  // The targets put back are durable before the journal that named them
  // goes.
  context_.pool.finishSyncs();
  transaction.staleMoves.close();
  transaction.staleMoveAhead = false;
  for (const char* name : kIntermediateNames) {
    deleteFileIn(context_.pool, transaction.staleFolder, name);
  }
  removeRootTempFolder(context_, transaction.staleFolder);
  transaction.staleFolder.clear();
}

}  // namespace ql
