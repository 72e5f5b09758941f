// The target roots and the passes over their records.
//
// A patch addresses one or more roots (target directories). Every pass walks
// every root in list order and every record of a root in container order,
// reading the records afresh, and hands each to the pass's callback with
// the record's index in the container. The order of passes is fixed: check;
// apply (unless testing, and only after a clean check); rollback (only after
// a failed apply); sync (after an apply pass); cleanup (always). Before the
// check pass, what an interrupted run of the same patch left behind is put
// right; before the apply pass, the journal notes what will move.
#pragma once

#include "engine/engine_state.h"

namespace ql {

// What the passes do with each record, supplied by the layer above. Every
// per-record callback gets the root, the record's index in the container
// (0 for the first record of the first root, on over all roots; the same
// record has the same index in every pass) and the record as read, its
// kind and name included.
class PassHandler {
 public:
  virtual ~PassHandler() = default;
  virtual MessageCode checkRecord(int16_t rootIndex, uint32_t recordIndex,
                                  const FileRecord& record) = 0;
  virtual MessageCode applyRecord(int16_t rootIndex, uint32_t recordIndex,
                                  const FileRecord& record) = 0;
  virtual MessageCode rollbackRecord(int16_t rootIndex, uint32_t recordIndex,
                                     const FileRecord& record) = 0;
  virtual MessageCode cleanupRecord(int16_t rootIndex, uint32_t recordIndex,
                                    const FileRecord& record) = 0;
  // Called once right before the apply pass starts.
  virtual void startApplyPass() = 0;
  // After the apply pass (and a rollback), once per record: makes what the
  // passes renamed durable. Failures are not reported.
  virtual MessageCode syncRecord(int16_t, uint32_t, const FileRecord&) { return msg::Ok; }

  // Right before the apply pass, once per record: notes in the journal what
  // the apply pass will move. finishJournal gets the pass's code and returns
  // 0 once the journal is durable, else the code that keeps the apply pass
  // from running.
  virtual MessageCode journalRecord(int16_t, uint32_t, const FileRecord&) { return msg::Ok; }
  virtual MessageCode finishJournal(MessageCode passResult) { return passResult; }

  // Before the check pass, for each root: openStaleFolder finds the next
  // temporary folder that an interrupted run of this very patch left for
  // the root; every record of the root then goes through recoverRecord, and
  // closeStaleFolder removes the folder. Failures are not reported.
  virtual bool openStaleFolder(int16_t) { return false; }
  virtual MessageCode recoverRecord(int16_t, uint32_t, const FileRecord&) { return msg::Ok; }
  virtual void closeStaleFolder(int16_t) {}
};

using PassCallback = MessageCode (PassHandler::*)(int16_t rootIndex, uint32_t recordIndex,
                                                  const FileRecord& record);

// Reads the root list and fixes every root's directories (msg::Ok,
// msg::PatchCorrupted, msg::InternalFileError, msg::RegistryRootUnsupported,
// msg::SystemDirRootUnsupported).
MessageCode readRoots(EngineContext& context);

// On hosts with long names (kHostTakesLongPaths): every name of the roots
// is one the host holds and every path that their records need fits the
// host's limit (0), or msg::NameNotHeld or msg::PathTooLong with the name
// at fault as the current record's name (%m). readRoots runs it last,
// before anything is written.
MessageCode checkPathLengths(EngineContext& context);

// On hosts with users: msg::SharedDirectory, with the directory in %m,
// when a run as root would work in a directory another user may change
// (see Platform::writableByOthers), else msg::Ok. readRoots runs it last.
MessageCode refuseSharedDirectories(EngineContext& context);

// Deletes a root temporary folder's journal files, then the folder if it
// is empty.
void removeRootTempFolder(EngineContext& context, const DosString& folder);

MessageCode runPass(EngineContext& context, PassHandler& handler, PassCallback callback,
                    bool stopAtFirstError);

// Runs all passes; prints the message of a failure itself, and after it the
// code of a rollback pass that could not reach every record. 0 on success.
MessageCode runPasses(EngineContext& context, PassHandler& handler, bool testOnly);

}  // namespace ql
