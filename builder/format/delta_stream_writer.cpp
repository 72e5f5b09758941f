#include "format/delta_stream_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/patch_format.h"
#include "format/crc.h"

namespace ql::builder {

namespace {

// The decoder fetches a new byte whenever its bit index is 0 and takes bits
// least significant first; leftover bits of the last byte stay 0.
class BitSink {
 public:
  explicit BitSink(Bytes& bytes) : bytes_(bytes) {}
  // A new byte starts exactly where the decoder will fetch one.
  void push(bool bit) {
    if (index_ == 0) bytes_.push_back(0);
    if (bit) bytes_.back() = static_cast<uint8_t>(bytes_.back() | (1u << index_));
    index_ = (index_ + 1) % 8;
  }

 private:
  Bytes& bytes_;
  int index_ = 0;
};

// The mirror image of the decoder's readNumber: each further byte is only
// possible when `numberLimit` allows it, and its presence bit is only stored
// where the decoder will look for it. Numbers are written in their shortest
// form; a magnitude the limit cannot express is a writer bug or a bad
// declared length, so it is refused.
void encodeNumber(int32_t value, int32_t numberLimit, Bytes& numberBytes, BitSink& bitsA, BitSink& bitsB) {
  const uint32_t magnitude =
      value < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
  const auto refuse = [&] {
    throw std::invalid_argument("number " + std::to_string(value) + " does not fit numberLimit " +
                                std::to_string(numberLimit));
  };
  numberBytes.push_back(static_cast<uint8_t>(magnitude));
  if (numberLimit > 255) {
    const bool second = magnitude > 0xFF;
    bitsB.push(second);
    if (second) {
      numberBytes.push_back(static_cast<uint8_t>(magnitude >> 8));
      if (numberLimit > 65535) {
        const bool third = magnitude > 0xFFFF;
        bitsA.push(third);
        if (third) {
          numberBytes.push_back(static_cast<uint8_t>(magnitude >> 16));
          if (numberLimit > 16777215) {
            const bool fourth = magnitude > 0xFFFFFF;
            bitsA.push(fourth);
            if (fourth) numberBytes.push_back(static_cast<uint8_t>(magnitude >> 24));
          } else if (magnitude > 0xFFFFFF) {
            refuse();
          }
        }
      } else if (magnitude > 0xFFFF) {
        refuse();
      }
    }
  } else if (magnitude > 0xFF) {
    refuse();
  }
  bitsB.push(value < 0);
}

}  // namespace

// Carries the writer's result into the record model unchanged, so the stored
// entry and the streams cannot drift apart.
SourceCandidate toCandidate(EncodedDelta&& delta, std::string candidateName) {
  SourceCandidate candidate;
  candidate.candidateName = std::move(candidateName);
  candidate.sourceCrc = delta.sourceCrc;
  candidate.sourceSize = delta.sourceSize;
  candidate.streams = std::move(delta.streams);
  candidate.tailPeriod = delta.tailPeriod;
  candidate.deltaFlags = delta.deltaFlags;
  candidate.blockSize = delta.blockSize;
  return candidate;
}

// The decoder compares with `numberLimit` as a signed 32-bit value; a limit
// that does not fit would make it read numbers differently from the writer.
int32_t numberLimitFor(uint32_t sourceSize, uint32_t length, uint8_t deltaFlags) {
  const int64_t limit = (deltaFlags & kDeltaReachesOutput) ? int64_t{sourceSize} + length
                                                           : std::max<int64_t>(sourceSize, length);
  if (limit > std::numeric_limits<int32_t>::max()) throw std::invalid_argument("numberLimit beyond 32 bits");
  return static_cast<int32_t>(limit);
}

// A run of at least `blockSize` bytes becomes chunks of `blockSize`, the last
// one taking the remainder; shorter runs are one chunk.
std::vector<size_t> insertChunkSizes(size_t count, uint8_t blockSize) {
  if (blockSize == 0) throw std::invalid_argument("blockSize 0 cannot carry an insert");
  std::vector<size_t> sizes;
  size_t i = 0;
  while (i < count) {
    const size_t remaining = count - i;
    if (remaining >= blockSize && remaining < 2u * blockSize) {
      sizes.push_back(remaining);
      break;
    }
    const size_t chunk = std::min<size_t>(blockSize, remaining);
    sizes.push_back(chunk);
    i += chunk;
  }
  return sizes;
}

// The source must stay alive while the writer is in use: copies and
// difference bytes read from it.
DeltaStreamWriter::DeltaStreamWriter(std::span<const uint8_t> source, DeltaParams params)
    : source_(source), params_(params) {
  if (source.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("source beyond the signed 32-bit range");
  }
}

void DeltaStreamWriter::expectOutput(std::span<const uint8_t> wanted) {
  if (!events_.empty() || !output_.empty()) throw std::logic_error("expectOutput after the first command");
  expecting_ = true;
  expected_ = wanted;
  crc_ = kCrcStart;
}

// While it matches, the compared output is the expected output's start,
// so reads of it come from there; once it differs, the delta is refused
// anyway and what such a read gives does not matter.
void DeltaStreamWriter::emit(const uint8_t* bytes, size_t count) {
  if (!expecting_) {
    output_.insert(output_.end(), bytes, bytes + count);
    return;
  }
  if (!differs_) {
    differs_ = count > expected_.size() - outputLength_ ||
               (count > 0 && std::memcmp(expected_.data() + outputLength_, bytes, count) != 0);
  }
  crc_ = rawCrcUpdate(crc_, bytes, count);
  outputLength_ += count;
}

void DeltaStreamWriter::rollBack(const OutputMark& mark) {
  if (!expecting_) {
    output_.resize(mark.length);
    return;
  }
  outputLength_ = mark.length;
  crc_ = mark.crc;
  differs_ = mark.differs;
}

// The decoder's readReference never splits a read between source and
// output, and reads of the output see only what is already written.
bool DeltaStreamWriter::referenceReadable(uint64_t position, size_t count) const {
  const uint64_t s = source_.size();
  if (position + count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  if (position < s) return position + count <= s;
  return position - s + count <= outputSize();
}

// Callers check readability first.
uint8_t DeltaStreamWriter::referenceByte(uint64_t position) const {
  const uint64_t s = source_.size();
  if (position < s) return source_[position];
  if (!expecting_) return output_[position - s];
  return differs_ || position - s >= expected_.size() ? 0 : expected_[position - s];
}

// One message format for every refused read, naming the command part.
void DeltaStreamWriter::requireReadable(uint64_t position, size_t count, const char* what) const {
  if (!referenceReadable(position, count)) {
    throw std::invalid_argument(std::string(what) + " reads reference bytes " + std::to_string(position) + "+" +
                                std::to_string(count) + " that the decoder cannot read (source " +
                                std::to_string(source_.size()) + ", output " + std::to_string(outputSize()) +
                                ")");
  }
}

// Plays the copy as the decoder will: in kDeltaCopyChunk-byte chunks, each written
// before the next is read, so overlapping copies from the output behave the
// same here and in the applier. On refusal nothing of the command remains.
void DeltaStreamWriter::copy(uint32_t position, uint32_t length, std::span<const uint8_t> tail) {
  if (length == 0) throw std::invalid_argument("a copy of 0 bytes would be a zero command");
  if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("copy length beyond the signed 32-bit range");
  }
  if (tail.size() > kMaxTailLength) {
    throw std::invalid_argument("a tail holds at most " + std::to_string(kMaxTailLength) + " bytes");
  }
  const bool due = tailCounter_ == 0;
  if (!due && tail.size() != tailLength_) {
    throw std::invalid_argument("tail length " + std::to_string(tail.size()) + " cannot replace " +
                                std::to_string(tailLength_) + " before the tail counter runs out");
  }

  const OutputMark outputBefore = outputMark();
  try {
    uint64_t at = position;
    uint32_t left = length;
    while (left > 0) {
      const uint32_t chunk = std::min<uint32_t>(left, kDeltaCopyChunk);
      requireReadable(at, chunk, "copy");
      // A readable chunk lies wholly in the source or wholly in the output
      // written so far; the source's bytes go over in one piece.
      if (at < source_.size()) {
        emit(source_.data() + at, chunk);
      } else {
        for (uint32_t k = 0; k < chunk; ++k) {
          const uint8_t byte = referenceByte(at + k);
          emit(&byte, 1);
        }
      }
      at += chunk;
      left -= chunk;
    }
    const bool addTails = (params_.deltaFlags & kDeltaLiteralTails) == 0;
    if (!tail.empty()) {
      const uint64_t tailReference = uint64_t{position} + length;
      if (addTails) requireReadable(tailReference, tail.size(), "added tail");
      for (size_t k = 0; k < tail.size(); ++k) {
        const uint8_t stored =
            addTails ? static_cast<uint8_t>(tail[k] - referenceByte(tailReference + k)) : tail[k];
        tailBytes_.push_back(stored);
      }
      emit(tail.data(), tail.size());
    }
  } catch (...) {
    rollBack(outputBefore);
    throw;
  }

  // y is a signed distance from the end of the latest copied run, in the
  // decoder's 32-bit arithmetic.
  const int32_t y = static_cast<int32_t>(position - copyCursor());
  events_.push_back({EventKind::Number, static_cast<int32_t>(length)});
  events_.push_back({EventKind::Number, y});
  if (due) {
    events_.push_back({EventKind::NumberByte, static_cast<int32_t>(tail.size())});
    tailLength_ = static_cast<uint8_t>(tail.size());
    tailCounter_ = params_.tailPeriod;
  }
  --tailCounter_;
  lastCopyPosition_ = position;
  lastCopyLength_ = length;
}

// Literal chunks go over in one piece, and differences against the source
// (a readable chunk lies wholly in the source or wholly in the output) in one
// loop over two arrays; only differences against the output go byte by byte.
void DeltaStreamWriter::appendInsertChunk(std::span<const uint8_t> wanted, InsertMode mode, uint64_t reference) {
  const size_t before = insertBytes_.size();
  if (mode == InsertMode::Literal) {
    insertBytes_.insert(insertBytes_.end(), wanted.begin(), wanted.end());
  } else if (reference < source_.size()) {
    insertBytes_.resize(before + wanted.size());
    uint8_t* out = insertBytes_.data() + before;
    const uint8_t* from = source_.data() + reference;
    for (size_t k = 0; k < wanted.size(); ++k) out[k] = static_cast<uint8_t>(wanted[k] - from[k]);
  } else {
    for (size_t k = 0; k < wanted.size(); ++k) {
      insertBytes_.push_back(static_cast<uint8_t>(wanted[k] - referenceByte(reference + k)));
    }
  }
}

// Same mode for every chunk: the common case of an encoder.
void DeltaStreamWriter::insert(std::span<const uint8_t> bytes, InsertMode mode) {
  const InsertMode modes[1] = {mode};
  insert(bytes, std::span<const InsertMode>(modes));
}

// Difference chunks line up with the reference bytes behind the latest copy
// and its tail, counted from the start of this insert; the decoder reads them
// just before writing each chunk, so earlier chunks of the same insert are
// already visible in the output part.
void DeltaStreamWriter::insert(std::span<const uint8_t> bytes, std::span<const InsertMode> chunkModes) {
  if (bytes.empty()) throw std::invalid_argument("an insert of 0 bytes would be a zero command");
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("insert beyond the signed 32-bit range");
  }
  const std::vector<size_t> chunks = insertChunkSizes(bytes.size(), params_.blockSize);
  if (chunkModes.size() != 1 && chunkModes.size() != chunks.size()) {
    throw std::invalid_argument("insert of " + std::to_string(bytes.size()) + " bytes has " +
                                std::to_string(chunks.size()) + " chunks but " +
                                std::to_string(chunkModes.size()) + " chunk modes");
  }

  const OutputMark outputBefore = outputMark();
  const size_t insertBefore = insertBytes_.size();
  const size_t literalsBefore = literalChunks_.size();
  std::vector<Event> chunkBits;
  try {
    const uint64_t base = uint64_t{copyCursor()} + tailLength_;
    size_t offset = 0;
    for (size_t c = 0; c < chunks.size(); ++c) {
      const InsertMode mode = chunkModes.size() == 1 ? chunkModes[0] : chunkModes[c];
      const size_t chunk = chunks[c];
      if (mode == InsertMode::Difference) requireReadable(base + offset, chunk, "difference chunk");
      if (mode == InsertMode::Literal) {
        literalChunks_.push_back({static_cast<uint32_t>(insertBytes_.size()), static_cast<uint32_t>(chunk),
                                  static_cast<uint32_t>(outputSize())});
      }
      appendInsertChunk(bytes.subspan(offset, chunk), mode, base + offset);
      emit(bytes.data() + offset, chunk);
      chunkBits.push_back({EventKind::BitA, mode == InsertMode::Literal ? 1 : 0});
      offset += chunk;
    }
  } catch (...) {
    rollBack(outputBefore);
    insertBytes_.resize(insertBefore);
    literalChunks_.resize(literalsBefore);
    throw;
  }
  events_.push_back({EventKind::Number, -static_cast<int32_t>(bytes.size())});
  events_.insert(events_.end(), chunkBits.begin(), chunkBits.end());
}

// A zero command only moves the tail counter, wrapping from 0 to 65535.
void DeltaStreamWriter::zero() {
  events_.push_back({EventKind::Number, 0});
  --tailCounter_;
}

// Lets encoders hand over a planned command list.
void DeltaStreamWriter::apply(const DeltaCommand& command) {
  if (const auto* c = std::get_if<CopyCommand>(&command)) {
    copy(c->position, c->length, c->tail);
  } else if (const auto* i = std::get_if<InsertCommand>(&command)) {
    insert(i->bytes, i->chunkModes);
  } else {
    zero();
  }
}

// Raw emitters record stream events only; the model stays as it was, so a
// test can write exactly the malformed sequence it wants to feed the decoder.
void DeltaStreamWriter::rawNumber(int32_t value) { events_.push_back({EventKind::Number, value}); }
void DeltaStreamWriter::rawNumberByte(uint8_t value) { events_.push_back({EventKind::NumberByte, value}); }
void DeltaStreamWriter::rawBitA(bool bit) { events_.push_back({EventKind::BitA, bit ? 1 : 0}); }

// The register the decoder will hold after this step.
uint32_t DeltaStreamWriter::outputCrc() const { return expecting_ ? crc_ : rawCrc(output_); }

// Numbers are encoded only now, because their width depends on L, which is
// the length of the whole step's output.
EncodedDelta DeltaStreamWriter::finish() const {
  EncodedDelta delta = encodeNumbers();
  delta.streams.insertBytes = insertBytes_;
  delta.streams.tailBytes = tailBytes_;
  delta.output = output_;
  delta.literalChunks = literalChunks_;
  return delta;
}

EncodedDelta DeltaStreamWriter::release() {
  EncodedDelta delta = encodeNumbers();
  delta.streams.insertBytes = std::move(insertBytes_);
  delta.streams.tailBytes = std::move(tailBytes_);
  delta.output = std::move(output_);
  delta.literalChunks = std::move(literalChunks_);
  std::vector<Event>().swap(events_);
  return delta;
}

EncodedDelta DeltaStreamWriter::encodeNumbers() const {
  EncodedDelta delta;
  delta.sourceCrc = rawCrc(source_);
  delta.sourceSize = static_cast<uint32_t>(source_.size());
  delta.tailPeriod = params_.tailPeriod;
  delta.deltaFlags = params_.deltaFlags;
  delta.blockSize = params_.blockSize;
  if (outputSize() > 0xFFFFFFFFu) throw std::invalid_argument("output beyond 32 bits");
  const uint32_t length = params_.declaredLength.value_or(static_cast<uint32_t>(outputSize()));
  const int32_t limit = numberLimitFor(delta.sourceSize, length, params_.deltaFlags);

  BitSink bitsA(delta.streams.flagBitsA);
  BitSink bitsB(delta.streams.flagBitsB);
  for (const Event& event : events_) {
    switch (event.kind) {
      case EventKind::Number:
        encodeNumber(event.value, limit, delta.streams.numberBytes, bitsA, bitsB);
        break;
      case EventKind::NumberByte:
        delta.streams.numberBytes.push_back(static_cast<uint8_t>(event.value));
        break;
      case EventKind::BitA:
        bitsA.push(event.value != 0);
        break;
    }
  }
  delta.outputCrc = outputCrc();
  return delta;
}

}  // namespace ql::builder
