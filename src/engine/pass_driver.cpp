#include "engine/pass_driver.h"

#include <cstdint>

#include "container/container_reader.h"
#include "dosfs/path_helpers.h"
#include "engine/record_reader.h"
#include "platform/target_limits.h"
#include "engine/run_journal.h"

namespace ql {
namespace {

void reduceToDirectory(EngineContext& context);

// Applies a root entry's kind to the current directories. A kind from
// kKeepDirectoriesRoot up changes nothing and is no error: such a root
// takes the directories of the root before it, so that one patch can file
// the records of one directory under several roots, each with its own
// backup folder, and a kind this applier has no meaning for still applies
// where the command line points.
MessageCode takeRootDirectories(EngineContext& context, uint8_t kind) {
  RootState& roots = context.roots;
  const Settings& settings = context.settings;
  if (kind == kCommandLineRoot) {
    roots.currentSourceDir = settings.sourcePath;
    if (settings.sourcePath == settings.destinationPath) {
      reduceToDirectory(context);
      roots.currentTargetDir = roots.currentSourceDir;
    } else {
      roots.currentTargetDir = settings.destinationPath;
    }
  } else if (kind == kRegistryRoot) {
    return msg::RegistryRootUnsupported;
  } else if (kind >= kSystemDirRootFirst && kind <= kSystemDirRootLast) {
    return msg::SystemDirRootUnsupported;
  }
  return msg::Ok;
}

// Walks one root body without printing anything; gives the position right
// after its End record, where the next root's body begins, and the number
// of records in it (those met so far when the walk fails). A body with more
// records than a run can journal is not walked to its end.
bool skipRootBody(EngineContext& context, uint32_t bodyPosition, uint32_t& next,
                  uint32_t& records) {
  if (context.pool.seekTo(context.patch.containerFile, bodyPosition) != 0) return false;
  DosString backupName;
  if (!readCountedName(context, backupName)) return false;
  records = 0;
  for (;;) {
    RecordKind kind = RecordKind::End;
    if (!readRecord(context, kind, /*quiet=*/true)) return false;
    if (kind == RecordKind::End) break;
    if (++records > kMaxJournalRecords) return false;
  }
  next = containerCursor(context);
  return true;
}

// The bodies lie behind the whole root list: the first right after it, each
// further one right after the End record of the body before it; the record
// indices of a root go on from those of the root before it. A body that
// cannot be walked is left to the pass that reaches it, which reports it as
// it would for a single root; the bodies behind it cannot be found and are
// placed at the end of the container, where reading them fails. The last
// body is walked as well, only to count its records. Returns the number of
// records met, which is more than kMaxJournalRecords when there are more
// than a run can journal.
uint32_t locateRootBodies(EngineContext& context) {
  RootState& roots = context.roots;
  uint32_t position = containerCursor(context);
  uint32_t firstRecord = 0;
  bool walked = true;
  for (int16_t i = 0; i <= roots.lastRootIndex; ++i) {
    roots.table[i].rootBodyPosition = position;
    roots.table[i].firstRecordIndex = firstRecord;
    uint32_t records = 0;
    uint32_t next = position;
    if (walked && !skipRootBody(context, position, next, records)) {
      walked = false;
      const int32_t size = context.pool.fileSize(context.patch.containerFile);
      next = size >= 0 ? static_cast<uint32_t>(size) : static_cast<uint32_t>(INT32_MAX);
    }
    if (i < roots.lastRootIndex) position = next;
    firstRecord += records;
  }
  return firstRecord;
}

// Every root's backup folder name is looked at before any pass writes
// anything: a patch whose name would make the target directory its own
// backup folder is refused as corrupt, not discovered halfway. A name that
// cannot be read is left to the pass that reaches it.
MessageCode checkBackupFolderNames(EngineContext& context) {
  RootState& roots = context.roots;
  for (int16_t i = 0; i <= roots.lastRootIndex; ++i) {
    DosString name;
    if (context.pool.seekTo(context.patch.containerFile, roots.table[i].rootBodyPosition) == 0 &&
        readCountedName(context, name) && !isUsableBackupFolderName(name.view())) {
      return msg::PatchCorrupted;
    }
  }
  return msg::Ok;
}

// The first PATCHn.TMP in `directory` that is no directory yet, the one
// that createRootTempFolder will make.
DosString freeTempFolder(EngineContext& context, const DosString& directory) {
  for (int32_t n = 0;; ++n) {
    DosString folder = numberedTempFolder(directory, n);
    if (!context.pool.isDirectory(folder)) return folder;
  }
}

// A path the host can take as it stands: not cut, and within the host's
// limit (Windows counts it again once it is made absolute).
bool hostTakes(const DosString& path) { return !path.wasCut() && path.size() <= kMaxPathLength; }

// Every path the passes form for the record just read: its target, staged
// and backup copy, and where its sources are looked for.
bool recordPathsFit(EngineContext& context, const DosString& tempFolder) {
  const RootState& roots = context.roots;
  const DosString& name = context.record.currentRecord.name;
  if (!hostTakes(joinPath(roots.currentTargetDir, name)) ||
      !hostTakes(joinPath(tempFolder, name)) ||
      !hostTakes(joinPath(joinPath(roots.currentTargetDir, roots.backupFolderName), name)) ||
      !hostTakes(joinPath(roots.currentSourceDir, name))) {
    return false;
  }
  const FileRecord& record = context.record.currentRecord;
  if (record.kind != RecordKind::Update) return true;
  const DosString sourceBackup = joinPath(roots.currentSourceDir, roots.backupFolderName);
  for (int16_t i = 0; i < record.update.candidateCount && i < kMaxCandidates; ++i) {
    const DosString& candidate = record.candidates[i].candidateName;
    if (!hostTakes(joinPath(roots.currentSourceDir, candidate)) ||
        !hostTakes(joinPath(sourceBackup, candidate))) {
      return false;
    }
  }
  return true;
}

// The directory at `path` and those on the way to it, for a run as root
// (msg::SharedDirectory, with the directory in %m).
MessageCode refuseSharedDirectory(EngineContext& context, const DosString& path) {
  char directory[kMaxStringLength + 1];
  if (!context.platform.writableByOthers(path.c_str(), directory, sizeof directory)) return msg::Ok;
  context.record.currentRecord.name = std::string_view(directory);
  return msg::SharedDirectory;
}

DosString directoryOf(const DosString& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] != '\\' && path[end - 1] != '/') --end;
  return end == 0 ? DosString(".") : DosString(std::string_view(path.c_str(), end - 1));
}

}  // namespace

// Hosts with long names take paths up to their own limit. A name the host
// would read as another (48) and a path that a root needs beyond the limit
// are found here, before anything is written; the latter is told as too
// long (45), with the name it was formed for in %m: the passes would
// only see a file that does not open. The temporary folder is the one the
// first pass will make, or one with a lower number once the recovery has
// removed an interrupted run's. A body that cannot be read is left to the
// passes.
MessageCode checkPathLengths(EngineContext& context) {
  RootState& roots = context.roots;
  for (int16_t i = 0; i <= roots.lastRootIndex; ++i) {
    if (context.pool.seekTo(context.patch.containerFile, roots.table[i].rootBodyPosition) != 0 ||
        !readCountedName(context, roots.backupFolderName)) {
      return msg::Ok;
    }
    if (!context.platform.holdsName(roots.backupFolderName.c_str())) {
      context.record.currentRecord.name = roots.backupFolderName;
      return msg::NameNotHeld;
    }
    roots.currentSourceDir = roots.table[i].rootSourceDir;
    roots.currentTargetDir = roots.table[i].rootTargetDir;
    const DosString tempFolder = freeTempFolder(context, roots.currentTargetDir);
    for (;;) {
      RecordKind kind = RecordKind::End;
      if (!readRecord(context, kind, /*quiet=*/true) || kind == RecordKind::End) break;
      if (!context.platform.holdsName(context.record.currentRecord.name.c_str())) return msg::NameNotHeld;
      if (!recordPathsFit(context, tempFolder)) return msg::PathTooLong;
    }
    // The journals and intermediate files share one name length; the
    // folder itself is then the name that does not fit.
    if (!hostTakes(joinPath(tempFolder, kFolderStampName))) {
      size_t start = tempFolder.size();
      while (start > 0 && tempFolder[start - 1] != '\\') --start;
      context.record.currentRecord.name = std::string_view(tempFolder.c_str() + start);
      return msg::PathTooLong;
    }
  }
  return msg::Ok;
}

namespace {

constexpr const char* kWaitingForLock =
    "Waiting for another run on this directory to finish ...";

// True when an earlier root has the same target directory; its lock
// covers this root too (a second lock of our own would wait for itself).
bool targetLockedEarlier(EngineContext& context, int16_t rootIndex) {
  const RootRow& row = context.roots.table[rootIndex];
  for (int16_t j = 0; j < rootIndex; ++j) {
    const RootRow& earlier = context.roots.table[j];
    if (earlier.rootTargetDir == row.rootTargetDir ||
        context.pool.sameFile(earlier.rootTargetDir, row.rootTargetDir)) {
      return true;
    }
  }
  return false;
}

// Locks every root's target directory, from before the check pass to the
// end of the cleanup: two runs of a patch on one tree at once would each
// back up what the other placed, and the originals would be lost. A
// second run waits, says so once, and then finds the files up to date. A
// directory that cannot be locked at all (a host without locks) is worked
// on unlocked. An interrupt during the wait ends the run (Interrupted),
// since nothing has changed yet.
MessageCode lockTargetDirectories(EngineContext& context) {
  RootState& roots = context.roots;
  bool announced = false;
  for (int16_t i = 0; i <= roots.lastRootIndex; ++i) {
    RootRow& row = roots.table[i];
    if (targetLockedEarlier(context, i)) continue;
    // Every level of the target directory exists from here on; the levels
    // this run made are noted.
    row.madeLevels = makeDirectoriesAlong(context.pool, joinPath(row.rootTargetDir, "x"));
    if constexpr (!kHostLocksDirectories) continue;
    row.targetLock = context.pool.lockDirectory(row.rootTargetDir, false);
    if (row.targetLock == Platform::kLockBusy) {
      if (!announced) context.console.writeLine(kWaitingForLock, OutputRoute::Fresh);
      announced = true;
      row.targetLock = context.pool.lockDirectory(row.rootTargetDir, true);
      if (context.platform.pendingInterrupt() != 0) return msg::Interrupted;
    }
    // Another user changed the directory, or could, while it was being
    // locked.
    if (row.targetLock == Platform::kLockRefused) {
      row.targetLock = -1;
      context.record.currentRecord.name = row.rootTargetDir;
      return msg::SharedDirectory;
    }
  }
  return msg::Ok;
}

void unlockTargetDirectories(EngineContext& context) {
  if constexpr (!kHostLocksDirectories) return;
  RootState& roots = context.roots;
  for (int16_t i = 0; i <= roots.lastRootIndex; ++i) {
    if (roots.table[i].targetLock >= 0) context.pool.unlockDirectory(roots.table[i].targetLock);
    roots.table[i].targetLock = -1;
  }
}

// With one path naming a file, the directory of that file is meant.
void reduceToDirectory(EngineContext& context) {
  DosString& directory = context.roots.currentSourceDir;
  if (!context.pool.fileExists(directory)) return;
  size_t end = directory.size();
  while (end > 0 && directory[end - 1] != '\\') --end;
  if (end == 0) {
    directory = ".";
  } else {
    directory = DosString(std::string_view(directory.c_str(), end));
  }
}

}  // namespace

MessageCode readRoots(EngineContext& context) {
  RootState& roots = context.roots;
  // A cursor left elsewhere would read some other bytes as the root list.
  if (context.pool.seekTo(context.patch.containerFile, context.patch.introEndPosition) != 0) {
    return msg::InternalFileError;
  }
  uint8_t entry[2] = {0, 0};
  int16_t index = 0;
  do {
    // The table is fixed; a longer list is not one of ours.
    if (index == kMaxRoots) return msg::PatchCorrupted;
    if (!readContainer(context, entry, sizeof entry)) return msg::PatchCorrupted;
    const MessageCode result = takeRootDirectories(context, entry[0]);
    if (result != msg::Ok) return result;
    RootRow& row = roots.table[index];
    row.rootSourceDir = roots.currentSourceDir;
    row.rootTargetDir = roots.currentTargetDir;
    roots.lastRootIndex = index;
    ++index;
  } while (entry[1] & kMoreRoots);
  // A run journals every record it places; a patch with more records than
  // that is refused now, not after minutes of staging.
  if (locateRootBodies(context) > kMaxJournalRecords) return msg::PatchCorrupted;
  if constexpr (kHostTakesLongPaths) {
    MessageCode result = checkBackupFolderNames(context);
    if (result == msg::Ok) result = checkPathLengths(context);
    return result != msg::Ok ? result : refuseSharedDirectories(context);
  }
  return checkBackupFolderNames(context);
}

namespace {

// Makes a new PATCHn.TMP folder in `directory` (msg::Ok, msg::DiskFull when
// an earlier root's syncs failed, msg::TempFolderAccessDenied). `folder`
// receives the path also when making it failed.
MessageCode createRootTempFolder(EngineContext& context, const DosString& directory,
                                 int16_t rootIndex, DosString& folder) {
  // The syncs of the roots before end first, so that a failure of theirs is
  // told as theirs.
  if (!context.pool.finishSyncs()) return msg::DiskFull;
  makeDirectoriesAlong(context.pool, joinPath(directory, "x"));
  folder = freeTempFolder(context, directory);
  if (context.pool.makeDirectory(folder) != DirectoryMade::Made) return msg::TempFolderAccessDenied;
  // The stamp is on the disk before anything is staged, so that a later run
  // can always tell this folder for its own.
  JournalWriter stamp;
  const bool stamped =
      stamp.begin(context.pool, folder, kFolderStampName, JournalKind::FolderStamp,
                  rootIndex, context.patch.identity) &&
      stamp.finish() && context.pool.finishSyncs();
  return stamped ? msg::Ok : msg::TempFolderAccessDenied;
}

}  // namespace

// The moving list goes last: until it is gone, a later run can still tell
// which targets this run moved, and which new files it put in place.
void removeRootTempFolder(EngineContext& context, const DosString& folder) {
  deleteFileIn(context.pool, folder, kFolderStampName);
  deleteFileIn(context.pool, folder, kMovingListName);
  context.pool.removeDirectory(folder);
}

namespace {

// Hands every record of the current root to `callback`, from the cursor on.
MessageCode walkRecords(EngineContext& context, int16_t rootIndex, PassHandler& handler,
                        PassCallback callback, bool quiet) {
  const RootRow& row = context.roots.table[rootIndex];
  for (uint32_t recordIndex = row.firstRecordIndex;; ++recordIndex) {
    RecordKind kind = RecordKind::End;
    if (!readRecord(context, kind, quiet)) {
      return context.record.refusedName ? msg::PatchCorrupted : msg::InternalFileError;
    }
    if (kind == RecordKind::End) return msg::Ok;
    // The check pass may stop between any two records, as it has changed
    // nothing yet; the passes after it are never interrupted.
    if (callback == &PassHandler::checkRecord && context.platform.pendingInterrupt() != 0) {
      return msg::Interrupted;
    }
    const MessageCode result =
        (handler.*callback)(rootIndex, recordIndex, context.record.currentRecord);
    if (result != msg::Ok) return result;
  }
}

// Seeks to a root's body, reads its backup folder name and makes its
// directories the current ones (msg::Ok, msg::PatchCorrupted,
// msg::InternalFileError).
MessageCode enterRoot(EngineContext& context, int16_t rootIndex) {
  RootState& roots = context.roots;
  // A failed seek would hand this root another root's records.
  if (context.pool.seekTo(context.patch.containerFile, roots.table[rootIndex].rootBodyPosition) != 0) {
    return msg::InternalFileError;
  }
  if (!readCountedName(context, roots.backupFolderName) ||
      // The backup folder lies inside the target directory, never
      // elsewhere, and is never the target directory itself.
      !isUsableBackupFolderName(roots.backupFolderName.view())) {
    return msg::PatchCorrupted;
  }
  roots.currentSourceDir = roots.table[rootIndex].rootSourceDir;
  roots.currentTargetDir = roots.table[rootIndex].rootTargetDir;
  if constexpr (kHostLinksFiles) {
    context.platform.keepFolderPrivate(joinPath(roots.currentTargetDir, roots.backupFolderName).c_str());
  }
  return msg::Ok;
}

// Before anything else looks at the tree: every folder that an interrupted
// run of this patch left is dealt with, root by root, so that the check pass
// finds each target whole. Nothing here is reported; a root that cannot be
// reached is left to the passes, which report it.
void recoverInterruptedRuns(EngineContext& context, PassHandler& handler) {
  for (int16_t i = 0; i <= context.roots.lastRootIndex; ++i) {
    for (;;) {
      if (enterRoot(context, i) != msg::Ok || !handler.openStaleFolder(i)) break;
      walkRecords(context, i, handler, &PassHandler::recoverRecord, /*quiet=*/true);
      handler.closeStaleFolder(i);
    }
  }
}

// Visits one root's records in container order, handing each with its
// index to the callback; the first pass that reaches the root makes its
// temporary folder.
MessageCode runRoot(EngineContext& context, int16_t rootIndex, PassHandler& handler,
                    PassCallback callback) {
  RootRow& row = context.roots.table[rootIndex];
  if (row.rootTempFolder.empty()) {
    const MessageCode result = createRootTempFolder(context, context.roots.currentTargetDir,
                                                    rootIndex, row.rootTempFolder);
    if (result != msg::Ok) return result;
  }
  return walkRecords(context, rootIndex, handler, callback, /*quiet=*/false);
}

}  // namespace

// A root that cannot be reached (its body does not seek or its backup
// folder name does not read) ends a stopping pass; the other passes leave
// that root's files as they are and go on with the next root, whose records
// keep their own indices.
// Where a run as root would work in a directory that another user may
// change, it is refused before anything is written: that user could swap a
// name there for a link at any moment, and turn whatever the run does next
// against a file outside. Looked at are each target directory and, for
// each record, the directories of its target and of its backup copy, also
// those still to be made (by the directory they would be made in).
MessageCode refuseSharedDirectories(EngineContext& context) {
  RootState& roots = context.roots;
  for (int16_t i = 0; i <= roots.lastRootIndex; ++i) {
    MessageCode result = refuseSharedDirectory(context, roots.table[i].rootTargetDir);
    if (result != msg::Ok) return result;
    if (context.pool.seekTo(context.patch.containerFile, roots.table[i].rootBodyPosition) != 0 ||
        !readCountedName(context, roots.backupFolderName)) {
      continue;
    }
    const DosString& target = roots.table[i].rootTargetDir;
    const DosString backup = joinPath(target, roots.backupFolderName);
    for (;;) {
      RecordKind kind = RecordKind::End;
      if (!readRecord(context, kind, /*quiet=*/true) || kind == RecordKind::End) break;
      const DosString& name = context.record.currentRecord.name;
      const DosString targetDirectory = directoryOf(joinPath(target, name));
      const DosString backupDirectory = directoryOf(joinPath(backup, name));
      result = refuseSharedDirectory(context, targetDirectory);
      if (result == msg::Ok) result = refuseSharedDirectory(context, backupDirectory);
      if (result != msg::Ok) return result;
    }
  }
  return msg::Ok;
}

MessageCode runPass(EngineContext& context, PassHandler& handler, PassCallback callback,
                    bool stopAtFirstError) {
  RootState& roots = context.roots;
  MessageCode firstError = msg::Ok;
  for (int16_t i = 0; i <= roots.lastRootIndex; ++i) {
    MessageCode result = enterRoot(context, i);
    if (result == msg::Ok) result = runRoot(context, i, handler, callback);
    if (result != msg::Ok) {
      if (stopAtFirstError) return result;
      if (firstError == msg::Ok) firstError = result;
    }
  }
  return firstError;
}

namespace {

// The apply pass, and after a failure of it the rollback pass. Returns the
// apply pass's code.
MessageCode applyOrRollBack(EngineContext& context, PassHandler& handler) {
  ConsoleWriter& console = context.console;
  const MessageCode result = runPass(context, handler, &PassHandler::applyRecord, true);
  if (result == msg::Ok) return result;
  console.reportMessage(result);
  // Records the rollback could not reach stay as the apply pass left
  // them: the new version in place, the old one in the backup folder.
  // The user is told that not everything was put back.
  const MessageCode rollback = runPass(context, handler, &PassHandler::rollbackRecord, false);
  if (rollback != msg::Ok) {
    // Some failure messages end mid-line; this one starts on its own.
    if (console.outputColumn() != 0) console.writeLine("", OutputRoute::Shared);
    console.reportMessage(rollback);
  }
  return result;
}

// Everything between the lock and the end: the recovery, then the passes.
MessageCode runAllPasses(EngineContext& context, PassHandler& handler, bool testOnly) {
  ConsoleWriter& console = context.console;
  recoverInterruptedRuns(context, handler);
  MessageCode result = runPass(context, handler, &PassHandler::checkRecord, true);
  // The last record of the check pass may have taken long; an interrupt that
  // came meanwhile must still stop the run before anything is moved. A test
  // run says the patch applies only once its staged files could be made
  // durable (a real run waits for them before its first move).
  if (result == msg::Ok) {
    if (context.platform.pendingInterrupt() != 0) {
      result = msg::Interrupted;
    } else if (testOnly && !context.pool.finishSyncs()) {
      result = msg::DiskFull;
    }
  }
  if (result == msg::Interrupted) {
    // Nothing to report: the entry tells of the interrupt.
  } else if (result != msg::Ok) {
    console.reportMessage(result);
  } else if (!testOnly) {
    handler.startApplyPass();
    // Nothing moves before the journal says what will move.
    result = handler.finishJournal(runPass(context, handler, &PassHandler::journalRecord, true));
    if (result != msg::Ok) {
      console.reportMessage(result);
    } else {
      result = applyOrRollBack(context, handler);
      runPass(context, handler, &PassHandler::syncRecord, false);
      // The journal that tells of the moves must outlive their syncs.
      context.pool.finishSyncs();
    }
  }
  runPass(context, handler, &PassHandler::cleanupRecord, false);
  return result;
}

}  // namespace

MessageCode runPasses(EngineContext& context, PassHandler& handler, bool testOnly) {
  ConsoleWriter& console = context.console;
  console.printMessage(msg::CheckingPatch);
  MessageCode result = readRoots(context);
  if (result != msg::Ok) {
    console.reportMessage(result);
    return result;
  }
  result = lockTargetDirectories(context);
  if (result == msg::Ok) result = runAllPasses(context, handler, testOnly);
  // The journal goes last, once every record is whole and durable; a root
  // whose records could not all be visited still loses its temporary folder
  // once that is empty. The levels of a target directory that this run
  // made go too when they are left empty (a mistyped path leaves nothing
  // behind).
  for (int16_t i = 0; i <= context.roots.lastRootIndex; ++i) {
    const RootRow& row = context.roots.table[i];
    if (!row.rootTempFolder.empty()) removeRootTempFolder(context, row.rootTempFolder);
    removeDirectoriesMadeAlong(context.pool, joinPath(row.rootTargetDir, "x"), row.madeLevels);
  }
  unlockTargetDirectories(context);
  return result;
}

}  // namespace ql
