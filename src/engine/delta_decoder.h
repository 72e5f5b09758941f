// The delta decoder: rebuilds one version of a file from the version before
// it and a delta of five streams. The check pass calls it once per step of a
// candidate's chain, each step's output being the next step's source.
//
// Positions in a delta address one reference space: the S bytes of the
// source (S = the candidate's sourceSize) followed by the output written so
// far. The decoder holds nothing but fixed buffers and allocates nothing, so
// memory stays the same whatever the sizes of the files.
#pragma once

#include <cstdint>

#include "container/step_transform.h"
#include "dosfs/file_pool.h"
#include "engine/file_record.h"
#include "shell/messages.h"

namespace ql {

// The five stream files of one step, in the order of their lengths in the
// candidate and of their data in the container.
struct DeltaStreams {
  static constexpr int kNumberBytes = 0;  // numbers and tail lengths
  static constexpr int kFlagBitsA = 1;    // third/fourth-byte bits, literal bits
  static constexpr int kFlagBitsB = 2;    // second-byte bits and sign bits
  static constexpr int kInsertBytes = 3;  // bytes of insert runs
  static constexpr int kTailBytes = 4;    // bytes of copy tails

  FileHandle file[kStreamCount] = {};
};

// Everything one step needs. The decoder opens, closes and deletes nothing.
struct DeltaStep {
  FileHandle source = 0;   // open, read-only
  FileHandle output = 0;   // open for reading and writing, empty
  DeltaStreams streams;    // each positioned at its first byte
  const CandidateEntry* candidate = nullptr;
  uint32_t targetLength = 0;    // L: only widens the number format
  ExcludedRegion outputRegion;  // output bytes left out of crcRegister
  // The most output the step may write: a delta that would write more can
  // never produce the version it names, so it stops before filling a disk.
  uint32_t outputLimit = UINT32_MAX;
  // When set and of a kind, the source is read through the view that this
  // transform makes of it (engine/reference_view.h).
  [[no_unique_address]] StepTransformLink transform{};
};

// The running checksum and count over the output, valid after success and,
// after a failure, over the bytes that reached the output.
struct DeltaResult {
  uint32_t crcRegister = 0;
  uint32_t bytesWritten = 0;  // every byte, the excluded ones included
};

// Rebuilds one step into step.output. Returns 0 once the commands are used
// up, msg::PatchCorrupted when stream or reference bytes a command needs are
// missing, msg::DiskFull when an output write or a copy run fails,
// msg::ChecksumMismatch when a command would pass step.outputLimit,
// msg::PatchCorrupted also when the step's transform does not fit its
// source; msg::Interrupted when an interrupt is pending at a copy chunk or an insert
// block.
MessageCode decodeDelta(FilePool& pool, const DeltaStep& step,
                        DeltaResult& result);

}  // namespace ql
