#include "container/payload.h"
#include "dosfs/file_presence.h"
#include "dosfs/path_helpers.h"
#include "platform/target_limits.h"
#include "transaction/directory_sync.h"
#include "transaction/record_paths.h"
#include "transaction/transaction_passes.h"

namespace ql {
namespace {

MessageCode clearBackupSlot(TransactionContext& context, const FileRecord& record,
                            const DosString& target);
MessageCode renameToBackup(TransactionContext& context, const FileRecord& record,
                           const DosString& target);

uint32_t recordTimeStamp(const FileRecord& record) {
  return record.kind == RecordKind::Update ? record.update.newTimeStamp
                                           : record.newFile.newTimeStamp;
}

// A placed file gets the time stamp the vendor's file had; 0 leaves it be.
// The stamp goes on the file at the target's name itself, never on one a
// link there leads to.
void stampTarget(TransactionContext& context, const FileRecord& record, const DosString& target) {
  const uint32_t stamp = recordTimeStamp(record);
  if (stamp == 0) return;
  const FileHandle file = context.pool.openOwnName(target);
  if (file == 0) return;
  context.pool.setFileDateTime(file, stamp);
  context.pool.closeFile(file);
}

// Where the file system gives a file a second name, the target is linked
// into the backup folder and the staged file renamed over it in one step,
// so the target's name always holds the old version or the new one. The
// link is taken away again if the new version cannot take its place (its
// directory is read-only, say: msg::ReplaceAccessDenied), with the backup folder's directories
// that it made for the link. `linked` tells whether this way was open at all.
MessageCode replaceThroughLink(TransactionContext& context, const FileRecord& record,
                               const DosString& target, const DosString& staged, bool& linked) {
  linked = false;
  if constexpr (!kHostLinksFiles) return msg::Ok;
  FilePool& pool = context.pool;
  const DosString backup = backupPath(context.roots, record);
  linked = pool.linkFile(target, backup);
  if (!linked) return msg::Ok;
  if (pool.replaceFile(staged, target)) return msg::Ok;
  // The link shares the target's attributes, so it goes without touching them.
  pool.removeLink(backup);
  removeDirectoriesMadeAlong(pool, backup, context.transaction.backupLevelsMade);
  return msg::ReplaceAccessDenied;
}

// Whether the record's target is still what the check pass found (on
// hosts with links, where a name can be swapped for one meanwhile).
bool targetAsChecked(TransactionContext& context, uint32_t recordIndex, const FileRecord& record) {
  if constexpr (!kHostLinksFiles) return true;
  return context.platform.targetUnchanged(recordIndex, targetPath(context.roots, record).c_str());
}

void warnAboutRecord(TransactionContext& context, const char* text) {
  context.console.writeLine(context.console.expandText(text).view(), OutputRoute::Shared);
}

// A staged file takes the permission bits and the extended attributes of
// the file it replaces, so a private file stays private; an updated file
// also takes the owner, the set-ID bits and the capabilities (`privileges`),
// so that an updated program still starts with its privileges. The host
// gives those only from a target that is itself a file, never through a
// link; a new file never takes them from whatever stood at its name. One
// that replaces nothing keeps the mode its creation gave it, with the
// execute bits the builder saw. A failed mode leaves that mode, and
// set-ID bits that could not go with the owner are told; an
// access list or label that cannot be given fails the record
// (msg::ReplaceAccessDenied), since the file would be open to others or
// closed to its users; any other attribute lost is told and the run goes
// on.
MessageCode giveStagedFileItsMode(TransactionContext& context, const DosString& staged,
                                  const DosString& target, bool targetThere, bool privileges,
                                  uint32_t recordIndex) {
  if constexpr (!kHostKeepsFileModes) return msg::Ok;
  FilePool& pool = context.pool;
  if (targetThere) {
    if (pool.copyFileMode(target, staged, privileges) == AttributeCopy::SomeLost) {
      warnAboutRecord(context, fixedText(FixedText::SetIdLost));
    }
    if constexpr (!kHostKeepsFileMetadata) return msg::Ok;
    const AttributeCopy copy = pool.copyExtendedAttributes(target, staged, privileges);
    if (copy == AttributeCopy::Refused) return msg::ReplaceAccessDenied;
    if (copy == AttributeCopy::SomeLost) {
      warnAboutRecord(context, fixedText(FixedText::AttributesLost));
    }
    return msg::Ok;
  }
  const uint8_t bits = recordExecuteBits(context, recordIndex);
  if (bits != 0) pool.addExecuteBits(staged, bits);
  return msg::Ok;
}

// Backs up the target (if any) and puts the staged file in its place.
// Whether there is a staged file is what the check pass recorded, not what
// an open says now. Without hard links the target is renamed away first,
// and for that short while its name is empty; the journal lets a later run
// put it back should this one die then.
MessageCode placeStagedFile(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                            const FileRecord& record) {
  FilePool& pool = context.pool;
  const DosString target = targetPath(context.roots, record);
  const DosString staged = stagedPath(context.roots, rootIndex, record);
  makeDirectoriesAlong(pool, target);
  if (context.transaction.staged.staged(recordIndex)) {
    const bool targetThere = present(pool, target);
    const MessageCode mode = giveStagedFileItsMode(
        context, staged, target, targetThere, record.kind == RecordKind::Update, recordIndex);
    if (mode != msg::Ok) return mode;
    bool replaced = false;
    if (targetThere) {
      MessageCode code = clearBackupSlot(context, record, target);
      if (code == msg::Ok) code = replaceThroughLink(context, record, target, staged, replaced);
      if (code == msg::Ok && !replaced) code = renameToBackup(context, record, target);
      if (code != msg::Ok) return code;
      context.transaction.journal.markMoved(recordIndex);
    }
    if (!replaced && !pool.renameFile(staged, target)) {
      // The old version goes back at once, so that no record is ever left
      // half applied, with neither version in its place, for a rollback
      // that might not reach it.
      if (targetThere && pool.renameFile(backupPath(context.roots, record), target)) {
        context.transaction.journal.markPutBack(recordIndex);
      }
      // A new file that its directory refuses is refused access.
      return targetThere ? msg::InternalFileError : msg::ReplaceAccessDenied;
    }
  }
  stampTarget(context, record, target);
  removeEmptyDirectoriesBelow(pool, staged, context.roots.currentTargetDir);
  return msg::Ok;
}

// Whether the apply pass will move this record's target: a staged file
// takes its place, or it is obsolete, and it is there.
bool targetWillMove(TransactionContext& context, uint32_t recordIndex, const FileRecord& record) {
  const RecordKind kind = record.kind;
  const bool replaced = (kind == RecordKind::Update || kind == RecordKind::NewFile) &&
                        context.transaction.staged.staged(recordIndex);
  return (replaced || kind == RecordKind::Obsolete) &&
         present(context.pool, targetPath(context.roots, record));
}

// Ends a root's moving list; its name and its folder's are made durable too.
bool closeMovingList(TransactionContext& context) {
  TransactionState& transaction = context.transaction;
  if (!transaction.movingList.isOpen()) return true;
  const bool written = transaction.movingList.finish();
  const RootRow& row = context.roots.table[transaction.movingListRoot];
  const bool synced = context.pool.syncDirectory(row.rootTempFolder) &&
                      context.pool.syncDirectory(row.rootTargetDir);
  return written && synced;
}

}  // namespace

// Makes, level by level, the directories from the backup folder down to the
// one that receives the current record's copy; each must be a directory
// itself before the next is made in it. Through a link the backup folder
// could be the target directory, or a place outside the package, where the
// older copies that give way are someone else's files.
BackupPlace makeRealBackupDirectories(TransactionContext& context, const FileRecord& record, bool make) {
  DosString relative = context.roots.backupFolderName;
  relative.append('\\');
  relative.append(record.name);
  const std::string_view names = relative.view();
  DosString directory = context.roots.currentTargetDir;
  size_t start = 0;
  MadeLevels& made = context.transaction.backupLevelsMade;
  made = 0;
  // The levels are counted as in the backup copy's whole path.
  int level = directoryLevels(joinPath(directory, "x"));
  for (size_t end = 0; end < names.size(); ++end) {
    if (names[end] != '\\' && names[end] != '/') continue;
    directory = joinPath(directory, std::string_view(names.data() + start, end - start));
    const DirectoryMade outcome = make ? context.pool.makeDirectory(directory) : DirectoryMade::Refused;
    if (outcome == DirectoryMade::Made && level < kMaxMadeLevels) made |= MadeLevels{1} << level;
    ++level;
    if (!context.pool.isRealDirectory(directory)) {
      if (outcome == DirectoryMade::NoRoom) return BackupPlace::NoRoom;
      return !make && !context.pool.nameTaken(directory) ? BackupPlace::Ready : BackupPlace::NotReal;
    }
    start = end + 1;
  }
  return BackupPlace::Ready;
}

MessageCode TransactionPasses::journalRecord(int16_t rootIndex, uint32_t recordIndex,
                                             const FileRecord& record) {
  TransactionState& transaction = context_.transaction;
  if (rootIndex != transaction.movingListRoot) {
    if (!closeMovingList(context_)) return msg::DiskFull;
    transaction.movingListRoot = rootIndex;
    if (!transaction.movingList.begin(context_.pool, context_.roots.table[rootIndex].rootTempFolder,
                                      kMovingListName, JournalKind::MovingList, rootIndex,
                                      context_.patch.identity)) {
      return msg::DiskFull;
    }
  }
  // Nothing moves when any target is not what the check pass found.
  if (!targetAsChecked(context_, recordIndex, record)) return msg::TreeChanged;
  if (targetWillMove(context_, recordIndex, record)) transaction.movingList.add(recordIndex);
  return msg::Ok;
}

MessageCode TransactionPasses::finishJournal(MessageCode passResult) {
  TransactionState& transaction = context_.transaction;
  if (passResult != msg::Ok) {
    transaction.movingList.abandon();
    return passResult;
  }
  const bool closed = closeMovingList(context_);
  // Nothing moves before the staged files, the journals and their
  // directories are on the disk; the syncs asked for since the check pass
  // began may still be under way until here.
  return context_.pool.finishSyncs() && closed ? msg::Ok : msg::DiskFull;
}

void TransactionPasses::startApplyPass() {
  context_.transaction.journal.reset();
  context_.transaction.movingListRoot = -1;
  for (DosString& directory : context_.transaction.recentlySynced) directory.clear();
  context_.transaction.nextRecentSlot = 0;
}

// Every record the apply pass placed or backed up had its names renamed in
// the target directory and in the backup folder (by the apply pass, and by
// a rollback in the same places); those directories are synced. A staged
// record that a failed apply pass never reached costs one needless sync of
// its target directory, which does no harm.
MessageCode TransactionPasses::syncRecord(int16_t, uint32_t recordIndex,
                                          const FileRecord& record) {
  TransactionState& transaction = context_.transaction;
  const bool moved = transaction.journal.moved(recordIndex);
  if (transaction.staged.staged(recordIndex) || moved) {
    syncDirectoryOf(context_, targetPath(context_.roots, record));
  }
  if (moved) syncDirectoryOf(context_, backupPath(context_.roots, record));
  return msg::Ok;
}

namespace {

// Makes the place of the target's backup copy ready (msg::Ok,
// msg::ReplaceAccessDenied, msg::BackupAccessDenied, msg::DiskFull): the
// backup folder's directories are real ones, and an older backup copy of
// the same name gives way, whatever its attributes. A backup name that is
// the target itself under a second name (a run, of any patch, that died
// between linking the target there and placing the new version) is only a
// name: it goes without touching the file.
MessageCode clearBackupSlot(TransactionContext& context, const FileRecord& record,
                            const DosString& target) {
  FilePool& pool = context.pool;
  const DosString backup = backupPath(context.roots, record);
  // A disk without room for one more directory (no inode left) is full.
  const BackupPlace place = makeRealBackupDirectories(context, record);
  if (place != BackupPlace::Ready) return place == BackupPlace::NoRoom ? msg::DiskFull : msg::ReplaceAccessDenied;
  if (!present(pool, backup)) return msg::Ok;
  const bool cleared = kHostLinksFiles && pool.sameFile(backup, target)
                           ? pool.removeLink(backup)
                           : pool.deleteFile(backup);
  return cleared ? msg::Ok : msg::BackupAccessDenied;
}

// Renames the target into the backup slot that clearBackupSlot made ready
// (msg::Ok, msg::ReplaceAccessDenied); a refused rename takes away the
// backup folder levels that were made for it.
MessageCode renameToBackup(TransactionContext& context, const FileRecord& record,
                           const DosString& target) {
  const DosString backup = backupPath(context.roots, record);
  if (context.pool.renameFile(target, backup)) return msg::Ok;
  removeDirectoriesMadeAlong(context.pool, backup, context.transaction.backupLevelsMade);
  return msg::ReplaceAccessDenied;
}

// Moves a target file into the backup folder (msg::Ok,
// msg::ReplaceAccessDenied, msg::BackupAccessDenied). `moved` tells whether
// there was a file to move.
MessageCode moveToBackup(TransactionContext& context, const FileRecord& record,
                         const DosString& target, bool& moved) {
  moved = false;
  if (!present(context.pool, target)) return msg::Ok;
  MessageCode code = clearBackupSlot(context, record, target);
  if (code == msg::Ok) code = renameToBackup(context, record, target);
  moved = code == msg::Ok;
  return code;
}

}  // namespace

MessageCode TransactionPasses::applyRecord(int16_t rootIndex, uint32_t recordIndex,
                                           const FileRecord& record) {
  // Nothing moves that the journal could not hold, so could not put back.
  if (!recordFits(recordIndex)) return msg::InternalFileError;
  // The target is still what the check pass found, right before it moves.
  if (!targetAsChecked(context_, recordIndex, record)) return msg::TreeChanged;
  const RecordKind kind = record.kind;
  if (kind == RecordKind::Update || kind == RecordKind::NewFile) {
    return placeStagedFile(context_, rootIndex, recordIndex, record);
  }
  if (kind == RecordKind::Obsolete) {
    bool moved = false;
    const MessageCode code =
        moveToBackup(context_, record, targetPath(context_.roots, record), moved);
    if (code != msg::Ok) return code;
    if (moved) context_.transaction.journal.markMoved(recordIndex);
  }
  return msg::Ok;
}

// Puts back exactly the files that this run's apply pass moved into the
// backup folder, each to its own place; files it newly placed where there
// was none stay. The backup copy replaces the new version in one step where
// the host can do that; elsewhere the new version goes back into the
// temporary folder first, so that it can return if the old one cannot.
MessageCode TransactionPasses::rollbackRecord(int16_t rootIndex, uint32_t recordIndex,
                                              const FileRecord& record) {
  if (!context_.transaction.journal.moved(recordIndex)) return msg::Ok;
  FilePool& pool = context_.pool;
  const DosString target = targetPath(context_.roots, record);
  const DosString backup = backupPath(context_.roots, record);
  const DosString staged = stagedPath(context_.roots, rootIndex, record);
  if constexpr (kHostLinksFiles) {
    if (pool.replaceFile(backup, target)) {
      removeEmptyDirectoriesBelow(pool, backup, context_.roots.currentTargetDir);
      return msg::Ok;
    }
  }
  bool setAside = false;
  if (present(pool, target)) {
    makeDirectoriesAlong(pool, staged);
    setAside = pool.renameFile(target, staged);
    if (!setAside) pool.deleteFile(target);
  }
  if (!pool.renameFile(backup, target) && setAside) pool.renameFile(staged, target);
  removeEmptyDirectoriesBelow(pool, backup, context_.roots.currentTargetDir);
  return msg::Ok;
}

MessageCode TransactionPasses::cleanupRecord(int16_t rootIndex, uint32_t,
                                             const FileRecord& record) {
  if (record.kind != RecordKind::Update && record.kind != RecordKind::NewFile) return msg::Ok;
  const DosString staged = stagedPath(context_.roots, rootIndex, record);
  context_.pool.deleteFile(staged);
  removeEmptyDirectoriesBelow(context_.pool, staged, context_.roots.currentTargetDir);
  return msg::Ok;
}

}  // namespace ql
