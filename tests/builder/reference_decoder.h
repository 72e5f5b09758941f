// An in-memory decoder for delta streams, written from the stream format
// alone and kept apart from the writer's code, so that writer tests check the
// streams against an independent reading of the format rather than against
// the writer's own model. It follows the applier's rules where they matter
// for a test: the number-byte budget, LSB-first flag bits, reads that never
// straddle the source and the output, and the result codes 0, 1 and 39.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/container_writer.h"
#include "format/crc.h"

namespace ql::testsupport {

struct ReferenceDecodeResult {
  int code = 0;  // 0, or 1 (corrupt streams) or 39 (copy or write failed)
  std::vector<uint8_t> output;
  uint32_t crcRegister = kCrcStart;
};

class ReferenceDecoder {
 public:
  // The state every decoder call starts from.
  ReferenceDecoder(std::span<const uint8_t> source, const builder::DeltaStreams& streams, uint16_t tailPeriod,
                   uint8_t deltaFlags, uint8_t blockSize, uint32_t length)
      : source_(source), streams_(streams), tailPeriod_(tailPeriod), blockSize_(blockSize) {
    const int64_t s = static_cast<int64_t>(source.size());
    numberLimit_ = static_cast<int32_t>((deltaFlags & 1) ? s + length : std::max<int64_t>(s, length));
    addTails_ = (deltaFlags & 2) == 0;
    numberBytesLeft_ = static_cast<int32_t>(streams.numberBytes.size());
  }

  // The command loop, run while number bytes are left.
  ReferenceDecodeResult run() {
    ReferenceDecodeResult result;
    while (numberBytesLeft_ > 0) {
      const int32_t x = readNumber();
      int code = 0;
      if (x == 0) {
        --tailCounter_;
      } else if (x > 0) {
        code = copyCommand(x);
      } else {
        code = insertCommand(-static_cast<int64_t>(x));
      }
      if (code != 0) {
        result.code = code;
        break;
      }
    }
    result.output = output_;
    result.crcRegister = builder::rawCrc(output_);
    return result;
  }

 private:
  // Unreadable number bytes and bits count as 0, as a malformed delta may
  // ask for more than the streams hold.
  uint8_t numberByte() {
    --numberBytesLeft_;
    return numberPos_ < streams_.numberBytes.size() ? streams_.numberBytes[numberPos_++] : 0;
  }
  // LSB-first bits through a one-byte buffer, refilled when the index is 0.
  static bool nextBit(const std::vector<uint8_t>& bits, size_t& pos, int& index, uint8_t& buffer) {
    if (index == 0) buffer = pos < bits.size() ? bits[pos++] : 0;
    const bool bit = (buffer >> index) & 1;
    index = (index + 1) % 8;
    return bit;
  }
  bool bitA() { return nextBit(streams_.flagBitsA, posA_, indexA_, bufferA_); }
  bool bitB() { return nextBit(streams_.flagBitsB, posB_, indexB_, bufferB_); }

  // Each further byte only where the limit allows it and its bit says so;
  // the sign bit always comes last.
  int32_t readNumber() {
    uint32_t b[4] = {numberByte(), 0, 0, 0};
    bool have1 = false, have2 = false;
    if (numberLimit_ > 255 && bitB()) {
      b[1] = numberByte();
      have1 = true;
    }
    if (have1 && numberLimit_ > 65535 && bitA()) {
      b[2] = numberByte();
      have2 = true;
    }
    if (have2 && numberLimit_ > 16777215 && bitA()) b[3] = numberByte();
    const uint32_t magnitude = b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
    return bitB() ? static_cast<int32_t>(0u - magnitude) : static_cast<int32_t>(magnitude);
  }

  // A read lies wholly in the source or wholly in the written output.
  bool readReference(uint8_t* out, int32_t position, int64_t count) {
    const int64_t s = static_cast<int64_t>(source_.size());
    if (position < s) {
      if (position < 0 || position + count > s) return false;
      std::copy_n(source_.begin() + position, count, out);
    } else {
      const int64_t k = position - s;
      if (k + count > static_cast<int64_t>(output_.size())) return false;
      std::copy_n(output_.begin() + k, count, out);
    }
    return true;
  }

  // y, the tail-length byte when due, the run in 1024-byte chunks, the tail.
  int copyCommand(int32_t x) {
    const int32_t y = readNumber();
    const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(lastCopyPosition_) +
                                                  static_cast<uint32_t>(lastCopyLength_) + static_cast<uint32_t>(y));
    if (tailCounter_ == 0) {
      if (numberPos_ >= streams_.numberBytes.size()) return 1;
      tailLength_ = numberByte();
      tailCounter_ = tailPeriod_;
    }
    --tailCounter_;
    lastCopyPosition_ = position;
    lastCopyLength_ = x;
    int32_t at = position;
    for (int32_t left = x; left > 0;) {
      const int32_t chunk = std::min(left, 1024);
      uint8_t buffer[1024];
      if (!readReference(buffer, at, chunk)) return 39;
      output_.insert(output_.end(), buffer, buffer + chunk);
      at += chunk;
      left -= chunk;
    }
    if (tailLength_ > 0) {
      if (tailPos_ + tailLength_ > streams_.tailBytes.size()) return 1;
      uint8_t tail[255];
      std::copy_n(streams_.tailBytes.begin() + tailPos_, tailLength_, tail);
      tailPos_ += tailLength_;
      if (addTails_) {
        uint8_t reference[255];
        if (!readReference(reference, position + x, tailLength_)) return 1;
        for (int i = 0; i < tailLength_; ++i) tail[i] = static_cast<uint8_t>(tail[i] + reference[i]);
      }
      output_.insert(output_.end(), tail, tail + tailLength_);
    }
    return 0;
  }

  // Chunks of blockSize, the last taking the remainder; one literal bit each.
  int insertCommand(int64_t n) {
    if (blockSize_ == 0) return 1;
    for (int64_t i = 0; i < n;) {
      const int64_t remaining = n - i;
      const bool last = remaining >= blockSize_ && remaining < 2 * blockSize_;
      const int64_t chunk = last ? remaining : std::min<int64_t>(blockSize_, remaining);
      if (insertPos_ + chunk > streams_.insertBytes.size()) return 1;
      std::vector<uint8_t> bytes(streams_.insertBytes.begin() + insertPos_,
                                 streams_.insertBytes.begin() + insertPos_ + chunk);
      insertPos_ += chunk;
      if (!bitA()) {
        std::vector<uint8_t> reference(chunk);
        const int32_t at = static_cast<int32_t>(lastCopyPosition_ + lastCopyLength_ + tailLength_ + i);
        if (!readReference(reference.data(), at, chunk)) return 1;
        for (int64_t k = 0; k < chunk; ++k) bytes[k] = static_cast<uint8_t>(bytes[k] + reference[k]);
      }
      output_.insert(output_.end(), bytes.begin(), bytes.end());
      if (last) break;
      i += blockSize_;
    }
    return 0;
  }

  std::span<const uint8_t> source_;
  const builder::DeltaStreams& streams_;
  uint16_t tailPeriod_;
  int blockSize_;
  int32_t numberLimit_ = 0;
  bool addTails_ = true;
  int32_t numberBytesLeft_ = 0;
  size_t numberPos_ = 0, posA_ = 0, posB_ = 0, insertPos_ = 0, tailPos_ = 0;
  int indexA_ = 0, indexB_ = 0;
  uint8_t bufferA_ = 0, bufferB_ = 0;
  int32_t lastCopyPosition_ = 0, lastCopyLength_ = 0;
  uint8_t tailLength_ = 0;
  uint16_t tailCounter_ = 0;
  std::vector<uint8_t> output_;
};

// Decodes a finished delta the way the applier would for a step of length L.
inline ReferenceDecodeResult referenceDecode(std::span<const uint8_t> source, const builder::DeltaStreams& streams,
                                             uint16_t tailPeriod, uint8_t deltaFlags, uint8_t blockSize,
                                             uint32_t length) {
  return ReferenceDecoder(source, streams, tailPeriod, deltaFlags, blockSize, length).run();
}

}  // namespace ql::testsupport
