// The fuzz entry points, shared by the libFuzzer binaries and by the replay
// test that runs every corpus file in the ordinary test suite. Each takes
// arbitrary bytes and must come back without a crash or a hang, whatever the
// bytes say; each returns false when a promise of the code it drives broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "container/payload.h"
#include "container/program_state.h"
#include "engine/delta_decoder.h"
#include "engine/pass_driver.h"
#include "engine/reference_view.h"
#include "memory_platform.h"
#include "transaction/transaction_passes.h"

namespace ql::fuzzing {

// The program-wide state of one run, as the entry keeps it.
struct FuzzProgram {
  FuzzProgram() {
    host.putDirectory("C:\\TMP");
    host.putDirectory("C:\\APP");
    Settings& settings = state.settings;
    settings.ownPath = "C:\\UPDATE.EXE";
    settings.sourcePath = "C:\\APP";
    settings.destinationPath = "C:\\APP";
  }

  TransactionContext context() {
    return TransactionContext{passContext(state.context(), roots, record), transaction};
  }

  MemoryPlatform host;
  ProgramState state{host};
  RootState roots;
  RecordState record;
  TransactionState transaction;
};

// Reads every record of every pass and does nothing with it, so that only
// the root list, the root bodies and the record reader are exercised.
class ReadOnlyPasses : public PassHandler {
 public:
  MessageCode checkRecord(int16_t, uint32_t, const FileRecord&) override { return msg::Ok; }
  // Fails at the last record, so that the rollback pass reads them too.
  MessageCode applyRecord(int16_t, uint32_t, const FileRecord&) override {
    return msg::InternalFileError;
  }
  MessageCode rollbackRecord(int16_t, uint32_t, const FileRecord&) override { return msg::Ok; }
  MessageCode cleanupRecord(int16_t, uint32_t, const FileRecord&) override { return msg::Ok; }
  void startApplyPass() override {}
};

// A container (everything after the introduction texts) read through the
// root list and all passes. The first byte chooses the passes: the
// read-only handler, or the real transaction over an in-memory tree that
// holds the candidate "A.TXT" of the seeds.
inline bool fuzzContainerReader(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  FuzzProgram program;
  const uint8_t mode = data[0];
  program.host.putFile("C:\\TMP\\ql0", data + 1, size - 1);
  static const uint8_t kCandidate[] = "version one of the file\n";
  program.host.putFile("C:\\APP\\A.TXT", kCandidate, sizeof kCandidate - 1);
  program.state.patch.containerFile = program.state.pool.openExisting("C:\\TMP\\ql0");
  program.state.settings.testOnly = (mode & 2) != 0;
  TransactionContext context = program.context();
  if (mode & 1) {
    TransactionPasses passes(context);
    runPasses(context, passes, program.state.settings.testOnly);
  } else {
    ReadOnlyPasses passes;
    runPasses(context, passes, program.state.settings.testOnly);
  }
  // Every pass ends with its files closed, whatever the records said.
  return program.state.pool.slotsInUse() == 1;
}

// Reads a little-endian number of `width` bytes, or 0 past the end.
inline uint32_t takeNumber(const uint8_t*& data, size_t& size, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) {
    const uint32_t byte = size > 0 ? *data : 0;
    if (size > 0) {
      ++data;
      --size;
    }
    value |= byte << (8 * i);
  }
  return value;
}

// One decoder step. The input begins with the step's parameters: the
// candidate's stated source size, the target length, the delta flags, tail
// period and block size, the length of the real source file and of each of
// the five streams; the bytes that follow fill the source and the streams
// in turn, each cut short when the input runs out. Bit 7 of the delta
// flags, which the decoder does not read, gives the step the code filter
// of its literal inserts, as a transform without a map.
inline bool fuzzDeltaDecoder(const uint8_t* data, size_t size) {
  FuzzProgram program;
  CandidateEntry candidate;
  candidate.sourceSize = takeNumber(data, size, 4);
  const uint32_t targetLength = takeNumber(data, size, 4);
  candidate.deltaFlags = static_cast<uint8_t>(takeNumber(data, size, 1));
  candidate.tailPeriod = static_cast<uint16_t>(takeNumber(data, size, 2));
  candidate.blockSize = static_cast<uint8_t>(takeNumber(data, size, 1));
  ExcludedRegion region;
  region.start = takeNumber(data, size, 2);
  region.length = takeNumber(data, size, 2);
  size_t lengths[1 + kStreamCount];
  for (size_t& length : lengths) length = takeNumber(data, size, 2);

  static const char* const kNames[1 + kStreamCount] = {
      "C:\\APP\\SOURCE", "C:\\TMP\\ql1", "C:\\TMP\\ql2",
      "C:\\TMP\\ql3",    "C:\\TMP\\ql4", "C:\\TMP\\ql5"};
  DeltaStep step;
  for (int i = 0; i <= kStreamCount; ++i) {
    const size_t length = lengths[i] < size ? lengths[i] : size;
    program.host.putFile(kNames[i], data, length);
    data += length;
    size -= length;
    const FileHandle file = program.state.pool.openExisting(kNames[i]);
    if (i == 0) {
      step.source = file;
    } else {
      step.streams.file[i - 1] = file;
      // The check pass states the lengths of the streams as it copied them.
      candidate.streamLength[i - 1] = static_cast<uint32_t>(length);
    }
  }
  step.output = program.state.pool.createNew("C:\\APP\\OUTPUT");
  step.candidate = &candidate;
  step.targetLength = targetLength;
  step.outputLimit = targetLength;
  step.outputRegion = region;
  auto filter = std::make_unique<StepTransform>();
  filter->insertFilter = kInsertFilterX86;
  if ((candidate.deltaFlags & 0x80) != 0) step.transform = filter.get();
  DeltaResult result;
  decodeDelta(program.state.pool, step, result);
  // Whatever the streams said, the output never passes the target length.
  return result.bytesWritten <= targetLength &&
         static_cast<uint32_t>(program.state.pool.fileSize(step.output)) == result.bytesWritten;
}

// A step's reference view over an old file. The input begins with the
// transform (kind, target size, the number of ranges and the ranges) and
// the size of the pieces to read in; the rest is the old file. Whatever the
// file and the map hold, the view reads the whole file the same in one
// piece and in pieces.
inline bool fuzzReferenceView(const uint8_t* data, size_t size) {
  FuzzProgram program;
  auto transform = std::make_unique<StepTransform>();
  transform->kind = static_cast<uint8_t>(takeNumber(data, size, 1));
  transform->targetSize = takeNumber(data, size, 4);
  transform->rangeCount = takeNumber(data, size, 1);
  for (uint32_t k = 0; k < transform->rangeCount; ++k) {
    ReferenceRange& range = transform->ranges[k];
    range.start = takeNumber(data, size, 4);
    range.length = takeNumber(data, size, 4);
    range.shift = static_cast<int32_t>(takeNumber(data, size, 4));
  }
  const uint32_t piece = takeNumber(data, size, 2) % 5000 + 1;
  transform->sourceSize = static_cast<uint32_t>(size);
  program.host.putFile("C:\\APP\\SOURCE", data, size);
  const FileHandle file = program.state.pool.openExisting("C:\\APP\\SOURCE");
  ReferenceView whole;
  ReferenceView pieces;
  if (!whole.start(program.state.pool, file, transform->sourceSize, transform->targetSize, *transform)) return true;
  if (!pieces.start(program.state.pool, file, transform->sourceSize, transform->targetSize, *transform)) return false;
  std::vector<uint8_t> one(size), many(size);
  if (size > 0 && !whole.read(one.data(), 0, static_cast<uint32_t>(size))) return false;
  for (size_t at = 0; at < size; at += piece) {
    const uint32_t count = static_cast<uint32_t>(size - at < piece ? size - at : piece);
    if (!pieces.read(many.data() + at, static_cast<uint32_t>(at), count)) return false;
  }
  return one == many;
}

// A whole patch file: the payload is located, inflated into the container
// and its introduction is shown, as the patch opening stage does.
inline bool fuzzPayload(const uint8_t* data, size_t size) {
  FuzzProgram program;
  program.host.putFile("C:\\UPDATE.EXE", data, size);
  TransactionContext context = program.context();
  openPatch(context);
  closePatch(context);
  // The opening stage leaves no temporary file behind once it is closed.
  return program.host.fileCount() == 1 && program.state.pool.slotsInUse() == 0;
}

}  // namespace ql::fuzzing
