// Runs delta streams through the applier's own decoder, on real files in a
// scratch directory, so the writer's streams are checked against the code
// that will consume them in the field and not only against the reference
// decoder of these tests.
#pragma once

#include <span>
#include <string>

#include "dosfs/file_pool.h"
#include "engine/delta_decoder.h"
#include "format/container_writer.h"
#include "format/crc.h"
#include "platform/posix_platform.h"
#include "support/scratch_dir.h"

namespace ql::testsupport {

struct ApplierDecodeResult {
  MessageCode code = 0;
  Bytes output;
  uint32_t crcRegister = 0;
  uint32_t bytesWritten = 0;
};

// One decoder call as the check pass makes it: source, empty output and five
// stream files open at position 0, the candidate entry built from the
// streams' real lengths.
inline ApplierDecodeResult applierDecode(std::span<const uint8_t> source, const builder::DeltaStreams& streams,
                                         uint16_t tailPeriod, uint8_t deltaFlags, uint8_t blockSize,
                                         uint32_t length) {
  static constexpr const char* kStreamNames[kStreamCount] = {"S0", "S1", "S2", "S3", "S4"};
  ScratchDir dir;
  writeFile(dir / "SRC", source);
  for (int j = 0; j < kStreamCount; ++j) writeFile(dir / kStreamNames[j], streams.stream(j));
  const auto dosPath = [&](const std::string& name) { return DosString((dir / name).string()); };

  PosixPlatform platform;
  FilePool pool(platform);
  pool.resetPool();

  CandidateEntry entry;
  entry.sourceCrc = builder::rawCrc(source);
  entry.sourceSize = static_cast<uint32_t>(source.size());
  const auto lengths = streams.lengths();
  for (int j = 0; j < kStreamCount; ++j) entry.streamLength[j] = lengths[j];
  entry.tailPeriod = tailPeriod;
  entry.deltaFlags = deltaFlags;
  entry.blockSize = blockSize;

  DeltaStep step;
  step.source = pool.openExisting(dosPath("SRC"));
  step.output = pool.createNew(dosPath("OUT"));
  for (int j = 0; j < kStreamCount; ++j) {
    step.streams.file[j] = pool.openExisting(dosPath(kStreamNames[j]));
  }
  step.candidate = &entry;
  step.targetLength = length;

  ApplierDecodeResult result;
  DeltaResult counters;
  result.code = decodeDelta(pool, step, counters);
  result.crcRegister = counters.crcRegister;
  result.bytesWritten = counters.bytesWritten;
  pool.closeFile(step.source);
  pool.closeFile(step.output);
  for (FileHandle file : step.streams.file) pool.closeFile(file);
  result.output = readFile(dir / "OUT");
  return result;
}

}  // namespace ql::testsupport
