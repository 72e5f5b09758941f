// Turns decoder commands into the five delta streams, bit for bit as the
// applier's decoder consumes them. The writer runs a model of the decoder
// alongside (reference space, copy cursor, tail counter, output and its CRC),
// so callers speak in absolute positions and wanted output bytes and the
// writer derives the relative distances, the tail-length bytes, the chunking
// of inserts and the difference bytes. A command the decoder would reject
// (a read outside the reference space, a tail length that cannot change yet)
// is refused with std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "format/bytes.h"
#include "format/container_writer.h"
#include "format/matched_span.h"

namespace ql::builder {

// How an insert chunk is stored: as the bytes themselves, or as differences
// against the reference bytes behind the latest copy and its tail.
enum class InsertMode : uint8_t { Difference = 0, Literal = 1 };

// Copy `length` bytes from absolute reference position `position` (source
// first, then the output so far), then write `tail` as the copy's tail: the
// wanted output bytes, which the writer stores literally or as differences
// according to `deltaFlags`.
struct CopyCommand {
  uint32_t position = 0;
  uint32_t length = 0;
  Bytes tail;
};

// Write `bytes`; `chunkModes` holds one mode for every chunk, or a single
// mode for all of them.
struct InsertCommand {
  Bytes bytes;
  std::vector<InsertMode> chunkModes{InsertMode::Literal};
};

// Counts as a command of the tail period and does nothing else.
struct ZeroCommand {};

using DeltaCommand = std::variant<CopyCommand, InsertCommand, ZeroCommand>;

// The `CandidateEntry` fields that steer the decoder.
struct DeltaParams {
  uint16_t tailPeriod = 0;  // 0 behaves as 65536
  uint8_t deltaFlags = 0;
  uint8_t blockSize = 255;
  // The L the applier will pass for this step; unset: the length produced.
  std::optional<uint32_t> declaredLength;
};

// Where one literal insert chunk of a delta lies: its offset in the insert
// stream, its length, and its place in the version the step makes.
struct LiteralChunk {
  uint32_t streamOffset = 0;
  uint32_t length = 0;
  uint32_t position = 0;
  bool operator==(const LiteralChunk&) const = default;
};

// A finished delta: the fields of its `CandidateEntry` and its streams, plus
// what it produces, for filling `newCrc`/`newSize` or the next `sourceSize`.
struct EncodedDelta {
  uint32_t sourceCrc = 0;
  uint32_t sourceSize = 0;
  uint16_t tailPeriod = 0;
  uint8_t deltaFlags = 0;
  uint8_t blockSize = 0;
  DeltaStreams streams;
  Bytes output;
  uint32_t outputCrc = 0;
  // The encoder's alignments behind the commands; empty from the writer.
  std::vector<MatchedSpan> matches;
  // The literal chunks as the writer stored them, in stream order: where
  // an executable's new code lies (the code filter's unit).
  std::vector<LiteralChunk> literalChunks;
};

// The candidate that carries this delta in an Update record. It takes the
// streams over: a large file's streams are as big as the file.
SourceCandidate toCandidate(EncodedDelta&& delta, std::string candidateName = {});

// The decoder's `numberLimit`: S + L when the delta reaches into the output,
// else the larger of S and L. Throws when it leaves the signed 32-bit range.
int32_t numberLimitFor(uint32_t sourceSize, uint32_t length, uint8_t deltaFlags);

// The chunk sizes the decoder cuts an insert of `count` bytes into.
std::vector<size_t> insertChunkSizes(size_t count, uint8_t blockSize);

class DeltaStreamWriter {
 public:
  DeltaStreamWriter(std::span<const uint8_t> source, DeltaParams params);

  void copy(uint32_t position, uint32_t length, std::span<const uint8_t> tail = {});
  void insert(std::span<const uint8_t> bytes, InsertMode mode);
  void insert(std::span<const uint8_t> bytes, std::span<const InsertMode> chunkModes);
  void zero();
  void apply(const DeltaCommand& command);
  // Room for an output of `bytes` bytes at once: an encoder that knows its
  // target's size spares the output's growth (copies and fresh pages).
  void reserveOutput(size_t bytes) { output_.reserve(bytes); }
  // Compares the output with `wanted` as it is written instead of keeping
  // it, for an encoder that holds its target already: the delta's output
  // then stays empty and outputMatches() tells whether the commands rebuilt
  // `wanted`. Before the first command; `wanted` must outlive the writer.
  void expectOutput(std::span<const uint8_t> wanted);
  bool outputMatches() const { return !differs_ && outputLength_ == expected_.size(); }

  // Escape hatches for malformed deltas: they emit stream content without
  // touching the decoder model, so the model's output no longer predicts
  // what the applier produces.
  void rawNumber(int32_t value);
  void rawNumberByte(uint8_t value);
  void rawBitA(bool bit);

  // Decoder model, for encoders that plan around it.
  bool tailLengthDue() const { return tailCounter_ == 0; }
  uint8_t tailLength() const { return tailLength_; }
  // lastCopyPosition + lastCopyLength: where a copy with y = 0 starts.
  uint32_t copyCursor() const { return lastCopyPosition_ + lastCopyLength_; }
  // Whether the decoder could read `count` reference bytes at `position` now.
  bool referenceReadable(uint64_t position, size_t count) const;
  // Empty while the output is compared instead of kept.
  const Bytes& output() const { return output_; }
  uint32_t outputCrc() const;

  // Encodes the numbers with the final `numberLimit` and returns the delta.
  EncodedDelta finish() const;
  // The same, moving the streams and the output out of the writer instead
  // of copying them; the writer is spent afterwards. For large files.
  EncodedDelta release();

 private:
  enum class EventKind : uint8_t { Number, NumberByte, BitA };
  struct Event {
    EventKind kind;
    int32_t value;
  };

  uint8_t referenceByte(uint64_t position) const;
  // The output model: bytes written, kept or compared with the expected
  // output; a mark of it, and going back to one when a command is refused.
  struct OutputMark {
    size_t length;
    uint32_t crc;
    bool differs;
  };
  void emit(const uint8_t* bytes, size_t count);
  size_t outputSize() const { return expecting_ ? outputLength_ : output_.size(); }
  OutputMark outputMark() const { return {outputSize(), crc_, differs_}; }
  void rollBack(const OutputMark& mark);
  // The stored bytes of one insert chunk, whose difference reference
  // bytes start at `reference` and are readable.
  void appendInsertChunk(std::span<const uint8_t> wanted, InsertMode mode, uint64_t reference);
  // Everything of finish() but the bulk bytes of insertBytes, tailBytes
  // and output.
  EncodedDelta encodeNumbers() const;
  void requireReadable(uint64_t position, size_t count, const char* what) const;

  std::span<const uint8_t> source_;
  DeltaParams params_;
  std::vector<Event> events_;
  Bytes insertBytes_;
  std::vector<LiteralChunk> literalChunks_;
  Bytes tailBytes_;
  Bytes output_;
  bool expecting_ = false;
  std::span<const uint8_t> expected_;
  size_t outputLength_ = 0;
  uint32_t crc_ = 0;  // of the compared output
  bool differs_ = false;
  uint32_t lastCopyPosition_ = 0;
  uint32_t lastCopyLength_ = 0;
  uint8_t tailLength_ = 0;
  uint16_t tailCounter_ = 0;
};

}  // namespace ql::builder
