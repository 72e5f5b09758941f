// The target roots and the passes over their records.
//
// A patch addresses one or more roots (target directories). Every pass walks
// every root in list order and every record of a root in container order,
// reading the records afresh, and hands each to the pass's callback with
// the record's index in the container. The order of passes is fixed: check;
// apply (unless testing, and only after a clean check); rollback (only after
// a failed apply); sync (after an apply pass); cleanup (always).
#pragma once

#include "engine/engine_state.h"

namespace ql {

// The five per-record operations, supplied by the layer above. Each gets the
// root, the record's index in the container (0 for the first record of the
// first root, on over all roots; the same record has the same index in every
// pass) and the record's kind.
class PassHandler {
 public:
  virtual ~PassHandler() = default;
  virtual MessageCode checkRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) = 0;
  virtual MessageCode applyRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) = 0;
  virtual MessageCode rollbackRecord(int16_t rootIndex, uint32_t recordIndex,
                                     RecordKind kind) = 0;
  virtual MessageCode cleanupRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) = 0;
  // Called once right before the apply pass starts.
  virtual void startApplyPass() = 0;
  // After the apply pass (and a rollback), once per record: makes what the
  // passes renamed durable. Failures are not reported.
  virtual MessageCode syncRecord(int16_t, uint32_t, RecordKind) { return msg::Ok; }
};

using PassCallback = MessageCode (PassHandler::*)(int16_t rootIndex, uint32_t recordIndex,
                                                  RecordKind kind);

// Reads the root list and fixes every root's directories (0, 1, 43, 44).
MessageCode readRoots(EngineContext& context);

MessageCode runPass(EngineContext& context, PassHandler& handler, PassCallback callback,
                    bool stopAtFirstError);

// Runs all passes; prints the message of a failure itself, and after it the
// code of a rollback pass that could not reach every record. 0 on success.
MessageCode runPasses(EngineContext& context, PassHandler& handler, bool testOnly);

}  // namespace ql
