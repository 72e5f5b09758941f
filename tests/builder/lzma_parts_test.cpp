// How the LZMA writer cuts a container into parts: up to 32 MiB equal
// parts, at least four where each keeps 512 KiB, none over 16 MiB; larger
// containers parts of 16 MiB; and the same cut whoever runs the parts.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "format/lzma_writer.h"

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
    settings.forEach = [](size_t count, const std::function<void(size_t)>& work) {
      std::vector<std::thread> threads;
      for (size_t k = 0; k < count; ++k) threads.emplace_back(work, k);
      for (std::thread& thread : threads) thread.join();
    };
    const PackedPayload sideBySide = lzmaPackedPayload(zeros, settings);
    EXPECT_EQ(sideBySide.data, alone.data) << c.size;
    EXPECT_EQ(partOffsets(sideBySide), offsets) << c.size;
  }
}

// The size alone must be that of the stream itself, also where the stream
// runs past the size's small output buffer many times over and where the
// input is empty.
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
      EXPECT_EQ(lzmaRawSize(c.data, settings), lzmaRawStream(c.data, settings, properties).size())
          << c.name << " preset " << preset;
    }
  }
}

}  // namespace
}  // namespace ql::builder
