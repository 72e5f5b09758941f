// How the LZMA writer cuts a container into parts: up to 32 MiB equal
// parts, at least four where each keeps 512 KiB, none over 16 MiB; larger
// containers parts of 16 MiB; and the same cut whoever runs the parts,
// however many at once the encoders' memory bound lets. And which literal
// coding a small or medium container keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "format/bytes.h"
#include "format/lzma_writer.h"
#include "platform/lzma_decoder.h"

namespace ql::builder {
namespace {

// Every part's container offset: 0 and then each join's.
std::vector<size_t> partOffsets(const PackedPayload& packed) {
  std::vector<size_t> offsets{0};
  for (const PartJoin& join : packed.joins) offsets.push_back(join.containerOffset);
  return offsets;
}

struct PartCase {
  size_t size;
  size_t parts;
};

TEST(LzmaParts, ContainersAreCutByTheirSizeAlone) {
  const PartCase cases[] = {
      {100 << 10, 1},         // under two smallest parts: one
      {1000 << 10, 1},        //
      {1536 << 10, 3},        // three parts of 512 KiB
      {3 << 20, 4},           // four where each keeps 512 KiB
      {20u << 20, 4},         // four parts of 5 MiB
      {32u << 20, 4},         // four parts of 8 MiB
      {40u << 20, 3},         // 16, 16 and 8 MiB
      {(70u << 20) + 7, 5},   // four of 16 MiB and the rest
  };
  for (const PartCase& c : cases) {
    const std::vector<uint8_t> zeros(c.size, 0);
    LzmaSettings settings;
    settings.preset = 0;
    const PackedPayload alone = lzmaPackedPayload(zeros, settings);
    const std::vector<size_t> offsets = partOffsets(alone);
    ASSERT_EQ(offsets.size(), c.parts) << c.size;
    const size_t step = offsets.size() > 1 ? offsets[1] : c.size;
    EXPECT_LE(step, settings.partSize);
    if (c.size > settings.equalPartsUpTo) {
      EXPECT_EQ(step, settings.partSize) << c.size;
    }
    for (size_t k = 1; k < offsets.size(); ++k) EXPECT_EQ(offsets[k], k * step) << c.size;
    EXPECT_LE(c.size - offsets.back(), step);

    // Parts run side by side give the same payload.
    settings.forEach = [](size_t count, size_t, const std::function<void(size_t)>& work) {
      std::vector<std::thread> threads;
      for (size_t k = 0; k < count; ++k) threads.emplace_back(work, k);
      for (std::thread& thread : threads) thread.join();
    };
    const PackedPayload sideBySide = lzmaPackedPayload(zeros, settings);
    EXPECT_EQ(sideBySide.data, alone.data) << c.size;
    EXPECT_EQ(partOffsets(sideBySide), offsets) << c.size;
  }
}

// Zeros and sixteen other values strewn among them, like the differences
// of a small library's moved addresses: no byte tells anything about the
// next, so literals coded without context (lc 0) pack smallest, where lc 3
// spreads what it learns over eight contexts.
std::vector<uint8_t> sparseDifferences(size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  uint32_t state = 12345;
  for (uint8_t& b : bytes) {
    state = state * 1103515245u + 12345u;
    if ((state >> 16) % 2 == 0) b = static_cast<uint8_t>(1 + 16 * ((state >> 8) % 16));
  }
  return bytes;
}

// Each part decodes with the payload's properties, through the applier's
// own decoder, back to its stretch of the container.
void expectDecodes(const PackedPayload& packed, const std::vector<uint8_t>& container) {
  std::vector<size_t> dataAt{0}, containerAt = partOffsets(packed);
  for (const PartJoin& join : packed.joins) dataAt.push_back(join.dataOffset);
  dataAt.push_back(packed.data.size());
  containerAt.push_back(container.size());
  std::vector<uint8_t> arena(kLzmaArenaSize);
  for (size_t k = 0; k + 1 < dataAt.size(); ++k) {
    std::vector<uint8_t> output(containerAt[k + 1] - containerAt[k]);
    ASSERT_TRUE(decodeLzmaPart(packed.properties.data(), packed.data.data() + dataAt[k],
                               static_cast<uint32_t>(dataAt[k + 1] - dataAt[k]), output.data(),
                               static_cast<uint32_t>(output.size()), arena.data()))
        << k;
    EXPECT_TRUE(std::equal(output.begin(), output.end(), container.begin() + static_cast<ptrdiff_t>(containerAt[k])))
        << k;
  }
}

// The first properties byte: (pb * 5 + lp) * 9 + lc.
uint8_t codingByte(const LzmaCoding& coding) { return static_cast<uint8_t>((coding.pb * 5 + coding.lp) * 9 + coding.lc); }

struct CodingCase {
  const char* what;
  size_t size;
  size_t codingsUpTo;
  size_t partSize;
  bool othersTried;
};

// A small container is packed with every coding and keeps the smallest,
// which decodes; a larger one keeps the settings' own coding untried
// against the others. The choice is the same whoever runs the trials.
TEST(LzmaParts, SmallContainersKeepTheirSmallestLiteralCoding) {
  const CodingCase cases[] = {
      {"one part, tried", 64 << 10, 1 << 20, kMaxLzmaPartLength, true},
      {"three parts, tried", 96 << 10, 1 << 20, 32 << 10, true},
      {"over the limit", 64 << 10, 32 << 10, kMaxLzmaPartLength, false},
  };
  const std::vector<LzmaCoding> others{{0, 0, 0}, {4, 0, 0}, {3, 0, 2}};
  for (const CodingCase& c : cases) {
    const std::vector<uint8_t> container = sparseDifferences(c.size);
    LzmaSettings settings;
    settings.partSize = c.partSize;
    settings.equalPartsUpTo = 0;
    const auto alone = [&](const LzmaCoding& coding) {
      LzmaSettings one = settings;
      one.lc = coding.lc;
      one.lp = coding.lp;
      one.pb = coding.pb;
      return lzmaPackedPayload(container, one);
    };
    const PackedPayload usual = alone({});
    settings.otherCodings = others;
    settings.codingsUpTo = c.codingsUpTo;
    const PackedPayload chosen = lzmaPackedPayload(container, settings);
    expectDecodes(chosen, container);
    EXPECT_EQ(partOffsets(chosen), partOffsets(usual)) << c.what;
    if (!c.othersTried) {
      EXPECT_EQ(chosen.data, usual.data) << c.what;
      continue;
    }
    // These differences pack smallest without literal context, and
    // clearly so: the choice is not a near tie.
    EXPECT_EQ(chosen.properties[0], codingByte(others[0])) << c.what;
    EXPECT_LT(chosen.data.size() * 10, usual.data.size() * 9) << c.what;
    for (const LzmaCoding& coding : others) EXPECT_LE(chosen.data.size(), alone(coding).data.size()) << c.what;
    EXPECT_EQ(chosen.data, alone(others[0]).data) << c.what;

    settings.forEach = [](size_t count, size_t, const std::function<void(size_t)>& work) {
      std::vector<std::thread> threads;
      for (size_t k = 0; k < count; ++k) threads.emplace_back(work, k);
      for (std::thread& thread : threads) thread.join();
    };
    EXPECT_EQ(lzmaPackedPayload(container, settings).data, chosen.data) << c.what;
  }
}

// Little-endian 16-bit words whose low byte is any value and whose high
// byte is 0 or 1: without literal context only the position tells which
// half of a word comes next, so one literal position bit packs them
// smaller, and one bit of context does not.
std::vector<uint8_t> smallWords(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 99;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(i % 2 == 0 ? state >> 24 : (state >> 20) & 1);
  }
  return bytes;
}

// A container above the fast preset's trials and up to strongCodingsUpTo is
// packed with every strong coding as well and keeps the smallest whole,
// which decodes with the payload's properties; a larger one keeps the
// settings' coding. The choice is the same whoever runs the parts.
TEST(LzmaParts, MediumContainersKeepTheirSmallestStrongCoding) {
  const std::vector<uint8_t> container = smallWords(96 << 10);
  const LzmaCoding onePositionBit{0, 1, 0};
  const struct {
    const char* what;
    size_t strongCodingsUpTo;
    bool tried;
  } cases[] = {{"within the limit", 1 << 20, true}, {"over the limit", 64 << 10, false}};
  for (const auto& c : cases) {
    LzmaSettings settings;
    settings.preset = 1;
    settings.partSize = 32 << 10;
    settings.equalPartsUpTo = 0;
    settings.codingsUpTo = 16 << 10;
    settings.lc = 0;
    const PackedPayload usual = lzmaPackedPayload(container, settings);
    settings.strongCodings = {{1, 0, 0}, onePositionBit};
    settings.strongCodingsUpTo = c.strongCodingsUpTo;
    const PackedPayload chosen = lzmaPackedPayload(container, settings);
    expectDecodes(chosen, container);
    EXPECT_EQ(partOffsets(chosen), partOffsets(usual)) << c.what;
    ASSERT_EQ(partOffsets(chosen).size(), 3u) << c.what;
    if (!c.tried) {
      EXPECT_EQ(chosen.data, usual.data) << c.what;
      EXPECT_EQ(chosen.properties, usual.properties) << c.what;
      continue;
    }
    EXPECT_EQ(chosen.properties[0], codingByte(onePositionBit)) << c.what;
    EXPECT_LT(chosen.data.size() * 100, usual.data.size() * 99) << c.what;
    LzmaSettings alone = settings;
    alone.strongCodings.clear();
    alone.lp = 1;
    EXPECT_EQ(chosen.data, lzmaPackedPayload(container, alone).data) << c.what;

    settings.forEach = [](size_t count, size_t, const std::function<void(size_t)>& work) {
      std::vector<std::thread> threads;
      for (size_t k = 0; k < count; ++k) threads.emplace_back(work, k);
      for (std::thread& thread : threads) thread.join();
    };
    EXPECT_EQ(lzmaPackedPayload(container, settings).data, chosen.data) << c.what;
  }
}

// The size alone must be that of the stream itself, also where the stream
// runs past the size's small output buffer many times over and where the
// input is empty; and the same when the bytes come in pieces, wherever
// they are cut (empty pieces, one byte, cuts inside a run of zeros).
TEST(LzmaParts, SizeAloneMatchesTheStream) {
  Bytes noise(300000);
  uint32_t state = 7;
  for (uint8_t& b : noise) b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {{"empty", {}}, {"zeros", Bytes(100000, 0)}, {"noise", noise}};
  for (const auto& c : cases) {
    for (uint32_t preset : {0u, 6u}) {
      LzmaSettings settings;
      settings.preset = preset;
      std::array<uint8_t, kLzmaPropertiesSize> properties{};
      const size_t whole = lzmaRawStream(c.data, settings, properties).size();
      EXPECT_EQ(lzmaRawSize(c.data, settings), whole) << c.name << " preset " << preset;
      const std::span<const uint8_t> all(c.data);
      for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{{0, 0}, {1}, {4097, 50000, 50001}}) {
        std::vector<std::span<const uint8_t>> pieces;
        size_t from = 0;
        for (size_t cut : cuts) {
          const size_t to = std::min(cut, all.size());
          pieces.push_back(all.subspan(from, to - from));
          from = to;
        }
        pieces.push_back(all.subspan(from));
        pieces.push_back({});
        EXPECT_EQ(lzmaRawSize(pieces, settings), whole) << c.name << " preset " << preset << " " << cuts.size();
      }
    }
  }
}

// A stream carries no end marker: the applier's decoder takes it at the
// part's length, and refuses it one byte short or when asked for a byte
// more than it holds.
TEST(LzmaParts, AStreamEndsAtItsLengthWithoutAnEndMarker) {
  Bytes text;
  for (int i = 0; text.size() < 20000; ++i) appendBytes(text, bytesOf("line " + std::to_string(i % 301) + "\n"));
  for (const Bytes& data : {text, Bytes(5000, 0), Bytes(1, 'x')}) {
    std::array<uint8_t, kLzmaPropertiesSize> properties{};
    const Bytes stream = lzmaRawStream(data, LzmaSettings{}, properties);
    std::vector<uint8_t> arena(kLzmaArenaSize);
    Bytes output(data.size());
    const auto decodes = [&](size_t inputLength, size_t outputLength) {
      output.assign(outputLength, 0);
      return decodeLzmaPart(properties.data(), stream.data(), static_cast<uint32_t>(inputLength), output.data(),
                            static_cast<uint32_t>(outputLength), arena.data());
    };
    ASSERT_TRUE(decodes(stream.size(), data.size())) << data.size();
    EXPECT_EQ(output, data) << data.size();
    EXPECT_FALSE(decodes(stream.size() - 1, data.size())) << data.size();
    EXPECT_FALSE(decodes(stream.size(), data.size() + 1)) << data.size();
  }
}

// The encoders' memory bound sets how many parts run at once, by liblzma's
// figure for the largest part, never fewer than one, spread evenly over
// the rounds they need; parts run in turns within it give the same payload
// as parts run one after another.
TEST(LzmaParts, EncoderMemoryBoundsThePartsAtOnce) {
  const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(6u << 20);
    uint32_t state = 1;
    for (size_t i = 0; i < bytes.size(); ++i) {
      state = state * 1103515245u + 12345u;
      bytes[i] = static_cast<uint8_t>(i % 7 == 0 ? state >> 24 : i / 4096);
    }
    return bytes;
  }();
  LzmaSettings settings;
  settings.preset = 1;
  const PackedPayload alone = lzmaPackedPayload(data, settings);
  ASSERT_EQ(partOffsets(alone).size(), 4u);
  const size_t part = partOffsets(alone)[1];
  const uint64_t encoder = lzmaEncoderMemory(settings, part);
  EXPECT_GT(encoder, part) << "a match finder takes more than its dictionary";
  EXPECT_EQ(lzmaPartsAtOnce(settings, part), SIZE_MAX) << "unbounded";
  struct BoundCase {
    uint64_t memory;
    size_t fit;   // encoders the memory holds
    size_t most;  // parts run at once
  };
  for (const BoundCase& c : {BoundCase{1, 1, 1}, BoundCase{encoder - 1, 1, 1}, BoundCase{encoder, 1, 1},
                             BoundCase{encoder * 5 / 2, 2, 2}, BoundCase{encoder * 3, 3, 2},  // two rounds either way
                             BoundCase{encoder * 4, 4, 4}, BoundCase{encoder * 9, 9, 4}}) {
    settings.encoderMemory = c.memory;
    EXPECT_EQ(lzmaPartsAtOnce(settings, part), c.fit) << c.memory;
    size_t askedMost = 0, mostSeen = 0;
    settings.forEach = [&](size_t count, size_t most, const std::function<void(size_t)>& work) {
      askedMost = most;
      for (size_t from = 0; from < count; from += most) {
        std::vector<std::thread> threads;
        for (size_t k = from; k < std::min(count, from + most); ++k) threads.emplace_back(work, k);
        mostSeen = std::max(mostSeen, threads.size());
        for (std::thread& thread : threads) thread.join();
      }
    };
    const PackedPayload bounded = lzmaPackedPayload(data, settings);
    EXPECT_EQ(askedMost, c.most) << c.memory;
    EXPECT_EQ(mostSeen, c.most) << c.memory;
    EXPECT_EQ(bounded.data, alone.data) << c.memory;
    EXPECT_EQ(partOffsets(bounded), partOffsets(alone)) << c.memory;
  }
}

}  // namespace
}  // namespace ql::builder
