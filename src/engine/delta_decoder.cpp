#include "engine/delta_decoder.h"

#include <cstring>

#include <algorithm>
#include <cstdint>

#include "engine/code_filter.h"
#include "engine/crc32.h"
#include "engine/reference_view.h"
#include "platform/target_limits.h"

namespace ql {

namespace {

constexpr int32_t kCopyChunk = static_cast<int32_t>(kDeltaCopyChunk);
// One buffer holds a whole tail or a whole insert chunk.
constexpr uint32_t kChunkBufferSize = 512;
static_assert(kMaxTailLength <= kChunkBufferSize, "a tail must fit the chunk buffer");
static_assert(kMaxInsertChunk <= kChunkBufferSize, "an insert chunk must fit the chunk buffer");
constexpr int32_t kReadAheadSize = 512;
// Hosts with room gather the output into blocks of this size before it is
// checksummed and written: a large delta writes tens of bytes per command,
// and a host write and a checksum call for each would cost more than the
// bytes they carry.
// The others write each piece at once and keep a one-byte stand-in.
constexpr uint32_t kOutputBatch = kRoomForFastPaths ? 16 * 1024 : 1;
static_assert(!kRoomForFastPaths ||
                  (kDeltaCopyChunk <= kOutputBatch && kChunkBufferSize <= kOutputBatch),
              "every piece of output must fit an empty block");

// Positions are 32-bit numbers that wrap; doing the sum unsigned keeps the
// wrap defined, and a wrapped position simply lands outside the space.
int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}

// Differences are stored modulo 256 against the reference bytes. Nearly
// every byte of a rebuilt binary passes here (its aligned stretches are
// difference inserts, mostly zeros), so this loop is among the largest
// costs of a rebuild; hosts with vector registers add sixteen lanes at
// once, each wrapping on its own exactly as the byte loop does. DOS keeps the
// byte loop, which is the smaller code.
void addBytes(uint8_t* bytes, const uint8_t* reference, uint32_t count) {
  uint32_t k = 0;
  if constexpr (kRoomForFastPaths) {
    using Lanes = uint8_t __attribute__((vector_size(16)));
    for (; k + sizeof(Lanes) <= count; k += sizeof(Lanes)) {
      Lanes sum;
      Lanes add;
      std::memcpy(&sum, bytes + k, sizeof sum);
      std::memcpy(&add, reference + k, sizeof add);
      sum += add;
      std::memcpy(bytes + k, &sum, sizeof sum);
    }
  }
  for (; k < count; ++k) {
    bytes[k] = static_cast<uint8_t>(bytes[k] + reference[k]);
  }
}

// One of the three command streams, read front to back through a fixed
// buffer: the commands take them a byte at a time, and one host read per
// byte would dominate the whole rebuild. The order in which bytes come out
// is the file's, so read-ahead changes nothing the decoder can see.
class StreamReader {
 public:
  // How much the file holds is told once, so every refill asks for exactly
  // what is there and a short read never has to be interpreted.
  void start(FilePool& pool, FileHandle file) {
    pool_ = &pool;
    file_ = file;
    const int32_t size = pool.fileSize(file);
    const int32_t position = pool.filePosition(file);
    left_ = (position >= 0 && size > position) ? size - position : 0;
  }

  // False once the stream is used up or cannot be read any more.
  bool nextByte(uint8_t& byte) {
    if (next_ == filled_ && !refill()) return false;
    byte = buffer_[next_++];
    return true;
  }

  // The byte `ahead` places after the next one, if the buffer already holds
  // it; reads nothing.
  bool peek(int32_t ahead, uint8_t& byte) const {
    if (ahead >= filled_ - next_) return false;
    byte = buffer_[next_ + ahead];
    return true;
  }

 private:
  // A failing read ends the stream rather than being retried, so a broken
  // file cannot keep the decoder busy.
  bool refill() {
    if (left_ <= 0) return false;
    const int32_t count = std::min(left_, kReadAheadSize);
    if (!pool_->readExact(file_, buffer_, static_cast<uint32_t>(count))) {
      left_ = 0;
      return false;
    }
    left_ -= count;
    filled_ = count;
    next_ = 0;
    return true;
  }

  FilePool* pool_ = nullptr;
  FileHandle file_ = 0;
  int32_t left_ = 0;
  int32_t filled_ = 0;
  int32_t next_ = 0;
  uint8_t buffer_[kReadAheadSize];
};

// A flag stream, least significant bit of each byte first. Only malformed
// deltas read past the end; those bits count as 0 and the final checksum
// comparison rejects the result.
class BitReader {
 public:
  void start(FilePool& pool, FileHandle file) { bytes_.start(pool, file); }

  uint32_t nextBit() {
    if (index_ == 0 && !bytes_.nextByte(current_)) current_ = 0;
    const uint32_t bit = (current_ >> index_) & 1u;
    index_ = (index_ + 1) & 7;
    return bit;
  }

  // Where the next bit comes from, for a look ahead that reads nothing.
  struct Cursor {
    int32_t ahead = 0;
    uint8_t current = 0;
    int index = 0;
  };
  Cursor cursor() const { return Cursor{0, current_, index_}; }

  // The bit at the cursor, when the buffer already holds it.
  bool peekBit(Cursor& cursor, uint32_t& bit) const {
    if (cursor.index == 0 && !bytes_.peek(cursor.ahead++, cursor.current)) return false;
    bit = (cursor.current >> cursor.index) & 1u;
    cursor.index = (cursor.index + 1) & 7;
    return true;
  }

 private:
  StreamReader bytes_;
  uint8_t current_ = 0;
  int index_ = 0;
};

// The state of one step. It lives on the caller's stack for one call and
// starts afresh every time, so nothing leaks from one step of a chain into
// the next.
class Decoder {
 public:
  Decoder(FilePool& pool, const DeltaStep& step)
      : pool_(pool), step_(step), sourceSize_(step.candidate->sourceSize) {
    const CandidateEntry& candidate = *step.candidate;
    numberLimit_ = limitFor(candidate, step.targetLength);
    addTails_ = (candidate.deltaFlags & kDeltaLiteralTails) == 0;
    numberBytesLeft_ = static_cast<int32_t>(candidate.streamLength[0]);
    tailPeriod_ = candidate.tailPeriod;
    blockSize_ = candidate.blockSize;
    numbers_.start(pool, step.streams.file[DeltaStreams::kNumberBytes]);
    bitsA_.start(pool, step.streams.file[DeltaStreams::kFlagBitsA]);
    bitsB_.start(pool, step.streams.file[DeltaStreams::kFlagBitsB]);
  }

  // Every command reads at least one number byte, so the budget of number
  // bytes bounds the loop whatever the streams hold.
  MessageCode run() {
    MessageCode code = startView(step_);
    if (code == msg::Ok) code = runCommands();
    // A source that comes up short of the size it was checked at was cut
    // by another program meanwhile: neither a full disk nor a bad patch.
    if (sourceCameShort_ && code != msg::Interrupted) code = msg::InternalFileError;
    // What was made before a failure still goes to the file, as it would
    // have without the gathering; after an interrupt nothing more is
    // written, since the run is ending.
    if constexpr (kRoomForFastPaths) {
      if (code != msg::Interrupted && !flushOutput() && code == msg::Ok) code = msg::DiskFull;
    }
    return code;
  }

  // The register and the count cover the bytes that reached the file.
  DeltaResult result() const { return DeltaResult{crcRegister_, bytesInFile_}; }

 private:
  // A step with a transform reads its source through the corrected view;
  // one whose transform does not fit the source is a broken patch. A
  // transform may also, or only, say that the step's literal chunks hold
  // filtered code (engine/code_filter.h). Hosts
  // without the view never meet a transform (the patch opening stage
  // refuses a patch that carries one) and have no link to one; the
  // template keeps them from compiling its use.
  template <class Step>
  MessageCode startView(const Step& step) {
    if constexpr (kHostTransformsReferences) {
      const StepTransform* transform = step.transform;
      if (transform == nullptr) return msg::Ok;
      filtersCode_ = transform->insertFilter == kInsertFilterX86;
      if (transform->kind == 0) return msg::Ok;
      return view_.start(pool_, step.source, sourceSize_, step.targetLength, *transform) ? msg::Ok
                                                                                        : msg::PatchCorrupted;
    }
    return msg::Ok;
  }

  MessageCode runCommands() {
    while (numberBytesLeft_ > 0) {
      const int32_t x = readNumber();
      MessageCode code = msg::Ok;
      if (x == 0) {
        tailCounter_ = static_cast<uint16_t>(tailCounter_ - 1);
      } else if (x > 0) {
        code = copyCommand(x);
      } else {
        code = insertCommand(0u - static_cast<uint32_t>(x));
      }
      if (code != msg::Ok) return code;
    }
    return msg::Ok;
  }

  // The largest value a number of this step may need decides which of its
  // bytes can be present; the comparisons that use it are signed, so a sum
  // that wraps negative allows one-byte numbers only.
  static int32_t limitFor(const CandidateEntry& candidate, uint32_t target) {
    const uint32_t source = candidate.sourceSize;
    if (candidate.deltaFlags & kDeltaReachesOutput) {
      return static_cast<int32_t>(source + target);
    }
    return std::max(static_cast<int32_t>(source), static_cast<int32_t>(target));
  }

  // Missing number bytes count as 0 but still use up the budget, which is
  // what ends the loop on a truncated stream.
  uint32_t readNumberByte() {
    --numberBytesLeft_;
    uint8_t byte = 0;
    numbers_.nextByte(byte);
    return byte;
  }

  // Each further byte of a number is announced by a flag bit, and a flag is
  // only present when the step's numbers can need that byte at all. The
  // digits come from the live streams or, for a look ahead, from what the
  // readers hold; either answers false when it has nothing more to give.
  template <class Digits>
  bool parseNumber(Digits& digits, int32_t& value) const {
    uint32_t magnitude = 0;
    uint32_t byte = 0;
    uint32_t bit = 0;
    if (!digits.byte(magnitude)) return false;
    if (numberLimit_ > 255) {
      if (!digits.bitB(bit)) return false;
      if (bit) {
        if (!digits.byte(byte)) return false;
        magnitude |= byte << 8;
        if (numberLimit_ > 65535) {
          if (!digits.bitA(bit)) return false;
          if (bit) {
            if (!digits.byte(byte)) return false;
            magnitude |= byte << 16;
            if (numberLimit_ > 16777215) {
              if (!digits.bitA(bit)) return false;
              if (bit) {
                if (!digits.byte(byte)) return false;
                magnitude |= byte << 24;
              }
            }
          }
        }
      }
    }
    if (!digits.bitB(bit)) return false;
    if (bit) magnitude = 0u - magnitude;
    value = static_cast<int32_t>(magnitude);
    return true;
  }

  // The command streams themselves: every byte counts against the budget,
  // and past their ends bytes and bits read as 0.
  struct LiveDigits {
    Decoder& decoder;
    bool byte(uint32_t& value) {
      value = decoder.readNumberByte();
      return true;
    }
    bool bitA(uint32_t& value) {
      value = decoder.bitsA_.nextBit();
      return true;
    }
    bool bitB(uint32_t& value) {
      value = decoder.bitsB_.nextBit();
      return true;
    }
  };

  int32_t readNumber() {
    LiveDigits digits{*this};
    int32_t value = 0;
    parseNumber(digits, value);
    return value;
  }

  // What the readers already hold, walked without reading anything.
  struct HeldDigits {
    const Decoder& decoder;
    int32_t numbersAhead = 0;
    BitReader::Cursor a;
    BitReader::Cursor b;
    bool byte(uint32_t& value) {
      uint8_t held = 0;
      if (!decoder.numbers_.peek(numbersAhead, held)) return false;
      ++numbersAhead;
      value = held;
      return true;
    }
    bool bitA(uint32_t& value) { return decoder.bitsA_.peekBit(a, value); }
    bool bitB(uint32_t& value) { return decoder.bitsB_.peekBit(b, value); }
  };

  // Commands looked through for the next copy; inserts of more chunks than
  // this are not skipped over.
  static constexpr int kLookAheadCommands = 4;
  static constexpr uint32_t kLookAheadChunks = 16;

  // A large delta's copies jump all over the source, and each jump waits for
  // memory. Before a copy runs, the commands behind it are read ahead in the
  // bytes the readers already hold, and the place of the next copy is handed
  // to the host, which can start fetching it meanwhile. Inserts and zero
  // commands move no copy cursor, so they are skipped. Nothing is read and
  // no state changes: a look ahead that runs out of held bytes just stops.
  void prefetchNextCopy() {
    HeldDigits digits{*this, 0, bitsA_.cursor(), bitsB_.cursor()};
    for (int command = 0; command < kLookAheadCommands; ++command) {
      int32_t x = 0;
      if (!parseNumber(digits, x)) return;
      if (x > 0) {
        int32_t distance = 0;
        if (!parseNumber(digits, distance)) return;
        const int32_t next = wrapAdd(wrapAdd(lastCopyPosition_, lastCopyLength_), distance);
        if (next >= 0 && static_cast<uint32_t>(next) < sourceSize_) pool_.prefetch(step_.source, next);
        return;
      }
      if (x < 0 && !skipInsertFlags(digits, 0u - static_cast<uint32_t>(x))) return;
    }
  }

  // Steps the look ahead over an insert's literal bits, one per chunk.
  bool skipInsertFlags(HeldDigits& digits, uint32_t length) const {
    const uint32_t block = blockSize_;
    if (block == 0) return false;
    const uint32_t chunks = length < 2 * block ? 1 : length / block;
    if (chunks > kLookAheadChunks) return false;
    uint32_t bit = 0;
    for (uint32_t k = 0; k < chunks; ++k) {
      if (!digits.bitA(bit)) return false;
    }
    return true;
  }

  // A read lies wholly in the source part or wholly in the output written
  // so far; anything else, including a read that would straddle the two,
  // fails before the file is touched.
  bool readReference(uint8_t* buffer, int32_t position, uint32_t count) {
    const int64_t start = position;
    const int64_t end = start + count;
    if (start < 0) return false;
    if (start < int64_t{sourceSize_}) {
      if (end > int64_t{sourceSize_}) return false;
      const bool read = view_.active() ? view_.read(buffer, static_cast<uint32_t>(start), count)
                                : pool_.seekTo(step_.source, start) == 0 &&
                                      pool_.readExact(step_.source, buffer, count);
      sourceCameShort_ = sourceCameShort_ || !read;
      return read;
    }
    const int64_t offset = start - sourceSize_;
    if (offset + count > int64_t{bytesWritten_}) return false;
    return readOutput(buffer, offset, count);
  }

  // Writes always go to the end of the output, so after reading back from
  // it the position is put there again.
  bool readOutput(uint8_t* buffer, int64_t offset, uint32_t count) {
    if constexpr (kRoomForFastPaths) {
      if (!flushOutput()) return false;
    }
    const FileHandle output = step_.output;
    const bool read = pool_.seekTo(output, offset) == 0 &&
                      pool_.readExact(output, buffer, count);
    const bool back = pool_.seekTo(output, pool_.fileSize(output)) == 0;
    return read && back;
  }

  // Whether `count` more bytes stay within the step's output limit; the
  // written count never passes the limit, so the difference cannot wrap.
  bool fits(uint32_t count) const {
    return count <= step_.outputLimit - bytesWritten_;
  }

  // The checksum is kept while writing so the output is never read back to
  // verify it. Bytes inside outputRegion are counted but not hashed.
  // Kept out of line so that a profile can tell the output's cost apart; it
  // runs once per gathered block.
  [[gnu::noinline]] bool writeToFile(const uint8_t* buffer, uint32_t count) {
    if (!pool_.writeExact(step_.output, buffer, count)) return false;
    const uint64_t first = bytesInFile_;
    const uint64_t last = first + count;
    const uint64_t regionStart = step_.outputRegion.start;
    const uint64_t regionEnd = regionStart + step_.outputRegion.length;
    const uint64_t before = std::clamp(regionStart, first, last);
    const uint64_t after = std::max(std::clamp(regionEnd, first, last), before);
    crcRegister_ = crcUpdate(buffer, static_cast<int32_t>(before - first),
                             crcRegister_);
    crcRegister_ = crcUpdate(buffer + (after - first),
                             static_cast<int32_t>(last - after), crcRegister_);
    bytesInFile_ += count;
    return true;
  }

  // With room, appends to the gathered block; the bytes count as written
  // at once, so lengths and references see them, and a read of the output
  // part puts them into the file first. Without, writes them through.
  bool writeOutput(const uint8_t* buffer, uint32_t count) {
    if constexpr (!kRoomForFastPaths) {
      if (!writeToFile(buffer, count)) return false;
      bytesWritten_ = bytesInFile_;
      return true;
    }
    if (count > kOutputBatch - batched_ && !flushOutput()) return false;
    std::memcpy(batch_ + batched_, buffer, count);
    batched_ += count;
    bytesWritten_ += count;
    return true;
  }

  bool flushOutput() {
    const uint32_t count = batched_;
    batched_ = 0;
    return writeToFile(batch_, count);
  }

  // A step over a large file runs for seconds; an interrupt that comes
  // meanwhile is honoured at the next chunk of output, not at the step's end.
  bool interruptPending() const { return pool_.platform().pendingInterrupt() != 0; }

  // Each chunk is written before the next is read, so a run may copy bytes
  // that the same run produced, as long as every chunk lies in bytes
  // already written. The first bad chunk ends even a run of 2^31 bytes.
  MessageCode copyRun(int32_t position, int32_t length) {
    while (length > 0) {
      if (interruptPending()) return msg::Interrupted;
      const int32_t chunk = std::min(length, kCopyChunk);
      const uint32_t count = static_cast<uint32_t>(chunk);
      if (!readReference(copyBuffer_, position, count)) return msg::DiskFull;
      if (!writeOutput(copyBuffer_, count)) return msg::DiskFull;
      position = wrapAdd(position, chunk);
      length -= chunk;
    }
    return msg::Ok;
  }

  // Tail lengths are shared by tailPeriod copies in a row (0 meaning 65536,
  // which the 16-bit wrap gives for free), so most copies carry no length
  // byte of their own.
  MessageCode copyCommand(int32_t length) {
    const int32_t distance = readNumber();
    const int32_t position =
        wrapAdd(wrapAdd(lastCopyPosition_, lastCopyLength_), distance);
    if (tailCounter_ == 0) {
      --numberBytesLeft_;
      if (!numbers_.nextByte(tailLength_)) return msg::PatchCorrupted;
      tailCounter_ = tailPeriod_;
    }
    tailCounter_ = static_cast<uint16_t>(tailCounter_ - 1);
    lastCopyPosition_ = position;
    lastCopyLength_ = length;
    if (!fits(static_cast<uint32_t>(length))) return msg::ChecksumMismatch;
    if constexpr (kHostPrefetches) prefetchNextCopy();
    const MessageCode copied = copyRun(position, length);
    if (copied != msg::Ok) return copied;
    if (tailLength_ == 0) return msg::Ok;
    return writeTail(wrapAdd(position, length));
  }

  // The tail patches the bytes right behind a copied run; added tails are
  // differences against the reference bytes at that place.
  MessageCode writeTail(int32_t position) {
    const FileHandle tails = step_.streams.file[DeltaStreams::kTailBytes];
    if (!fits(tailLength_)) return msg::ChecksumMismatch;
    if (!pool_.readExact(tails, chunkBuffer_, tailLength_)) {
      return msg::PatchCorrupted;
    }
    if (addTails_) {
      if (!readReference(referenceBuffer_, position, tailLength_)) {
        return msg::PatchCorrupted;
      }
      addBytes(chunkBuffer_, referenceBuffer_, tailLength_);
    }
    return writeOutput(chunkBuffer_, tailLength_) ? msg::Ok : msg::DiskFull;
  }

  // The last chunk of a run of at least blockSize bytes takes the remainder
  // too, so no chunk is shorter than blockSize except in a run that is.
  static uint32_t chunkLength(uint32_t remaining, uint32_t block) {
    if (block <= remaining && remaining < 2 * block) return remaining;
    return std::min(block, remaining);
  }

  // An insert moves no cursor: difference chunks line up with the bytes
  // after the latest copy and its tail, and so does the next insert.
  MessageCode insertCommand(uint32_t length) {
    const uint32_t block = blockSize_;
    if (block == 0) return msg::PatchCorrupted;  // could never advance
    const int32_t base = wrapAdd(wrapAdd(lastCopyPosition_, lastCopyLength_),
                                 tailLength_);
    for (uint32_t i = 0; i < length;) {
      const uint32_t remaining = length - i;
      const uint32_t chunk = chunkLength(remaining, block);
      const MessageCode code =
          insertChunk(wrapAdd(base, static_cast<int32_t>(i)), chunk);
      if (code != msg::Ok) return code;
      if (chunk == remaining) break;
      i += block;
    }
    return msg::Ok;
  }

  // One chunk, literal or a difference against the reference space as its
  // flag bit says.
  MessageCode insertChunk(int32_t position, uint32_t chunk) {
    const FileHandle inserts = step_.streams.file[DeltaStreams::kInsertBytes];
    if (interruptPending()) return msg::Interrupted;
    if (!fits(chunk)) return msg::ChecksumMismatch;
    if (!pool_.readExact(inserts, chunkBuffer_, chunk)) {
      return msg::PatchCorrupted;
    }
    if (bitsA_.nextBit() == 0) {
      if (!readReference(referenceBuffer_, position, chunk)) {
        return msg::PatchCorrupted;
      }
      addBytes(chunkBuffer_, referenceBuffer_, chunk);
    } else if (kHostTransformsReferences && filtersCode_) {
      decodeCodeChunk(chunkBuffer_, chunk, bytesWritten_);
    }
    return writeOutput(chunkBuffer_, chunk) ? msg::Ok : msg::DiskFull;
  }

  FilePool& pool_;
  const DeltaStep& step_;
  const uint32_t sourceSize_;
  int32_t numberLimit_ = 0;
  bool addTails_ = true;
  int32_t numberBytesLeft_ = 0;
  uint16_t tailPeriod_ = 0;
  uint8_t blockSize_ = 0;
  bool sourceCameShort_ = false;  // a read of the source fell short
  bool filtersCode_ = false;  // literal chunks hold filtered code (engine/code_filter.h)
  [[no_unique_address]] SourceView view_;  // active: the source is read through it
  // An insert chunk is shorter than two blocks.
  static_assert(2 * uint32_t{UINT8_MAX} - 1 <= kMaxInsertChunk, "block size too wide");

  uint32_t crcRegister_ = kCrcStart;
  uint32_t bytesWritten_ = 0;  // made so far, in the file or gathered
  uint32_t bytesInFile_ = 0;
  int32_t lastCopyPosition_ = 0;
  int32_t lastCopyLength_ = 0;
  uint8_t tailLength_ = 0;
  static_assert(uint32_t{UINT8_MAX} <= kMaxTailLength, "tail length too wide");
  uint16_t tailCounter_ = 0;

  StreamReader numbers_;
  BitReader bitsA_;
  BitReader bitsB_;
  uint8_t copyBuffer_[kCopyChunk];
  uint8_t chunkBuffer_[kChunkBufferSize];
  uint8_t referenceBuffer_[kChunkBufferSize];
  uint32_t batched_ = 0;
  uint8_t batch_[kOutputBatch];
};

}  // namespace

// The decoder's state is one stack object, so a call allocates nothing and
// leaves nothing behind.
MessageCode decodeDelta(FilePool& pool, const DeltaStep& step,
                        DeltaResult& result) {
  result = DeltaResult{kCrcStart, 0};
  if (step.candidate == nullptr) return msg::PatchCorrupted;
  Decoder decoder(pool, step);
  const MessageCode code = decoder.run();
  result = decoder.result();
  return code;
}

}  // namespace ql
