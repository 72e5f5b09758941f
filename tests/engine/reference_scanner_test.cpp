// The reference scanner and the corrected view of a step's source: which
// places count as references, what a map makes of them, and that any range
// of the view comes out the same whether read whole or in pieces.
#include "engine/reference_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "common/little_endian.h"
#include "dosfs/file_pool.h"
#include "engine/reference_view.h"
#include "platform/posix_platform.h"
#include "qlbuild/code_transform.h"
#include "support/sample_images.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

using Bytes = std::vector<uint8_t>;

using testsupport::elfImage;
using testsupport::putElfSection;
constexpr uint32_t kCodeAt = testsupport::kSampleCodeAt;
constexpr uint32_t kDataAt = testsupport::kSampleDataAt;

void put64(Bytes& bytes, size_t at, uint64_t value) { testsupport::putLittleEndian64(bytes, at, value); }

bool readMemory(void* context, uint32_t offset, uint8_t* buffer, uint32_t count) {
  const Bytes& file = *static_cast<const Bytes*>(context);
  if (offset > file.size() || count > file.size() - offset) return false;
  std::memcpy(buffer, file.data() + offset, count);
  return true;
}

ImageLayout layoutOf(const Bytes& file) {
  ImageLayout layout;
  readImageLayout(ImageReader{readMemory, const_cast<Bytes*>(&file)}, static_cast<uint32_t>(file.size()), layout);
  return layout;
}

std::vector<FoundReference> referencesOf(const Bytes& file, uint32_t blockStart, uint32_t count) {
  std::vector<FoundReference> found;
  scanBlock(layoutOf(file), blockStart, file.data() + blockStart, count,
            [](void* context, const FoundReference& reference) {
              static_cast<std::vector<FoundReference>*>(context)->push_back(reference);
            },
            &found);
  return found;
}

TEST(ReferenceScanner, TellsTheKindFromTheHeaders) {
  const Bytes elf = elfImage({0x90}, {0});
  EXPECT_EQ(layoutOf(elf).kind, kExecutableElf64X86_64);
  EXPECT_EQ(layoutOf(elf).sectionCount, 2u);
  Bytes other = elf;
  putLittleEndian16(other.data() + 18, 40);  // ARM
  EXPECT_EQ(layoutOf(other).kind, 0);
  EXPECT_EQ(layoutOf(Bytes(4096, 'x')).kind, 0);
}

// Each instruction alone in code of no-ops; a branch must land in code, a
// RIP-relative operand anywhere in the image. Each is put at places that
// fall on every side of the sweep's sixteen-place steps, and last in its
// section, where the sweep matches place by place.
TEST(ReferenceScanner, TakesBranchesAndRipRelativeOperandsThatLandInTheImage) {
  struct Case {
    const char* what;
    Bytes code;
    uint32_t valueAt;  // where its 4-byte value lies in it
    bool found;
    uint64_t target;   // the value is set so as to name it
  };
  const uint32_t toCode = 0x1100, toData = kDataAt + 0x10;
  const Case cases[] = {
      {"call into code", {0xE8, 0, 0, 0, 0}, 1, true, toCode},
      {"jmp into code", {0xE9, 0, 0, 0, 0}, 1, true, toCode},
      {"jne into code", {0x0F, 0x85, 0, 0, 0, 0}, 2, true, toCode},
      {"call out of the image", {0xE8, 0, 0, 0, 0}, 1, false, 0x190000},
      {"call into data", {0xE8, 0, 0, 0, 0}, 1, false, toData},
      {"lea rax, [rip + data]", {0x48, 0x8D, 0x05, 0, 0, 0, 0}, 3, true, toData},
      {"mov eax, [rip + data]", {0x8B, 0x05, 0, 0, 0, 0}, 2, true, toData},
      {"mov dword [rip + data], imm32", {0xC7, 0x05, 0, 0, 0, 0, 1, 2, 3, 4}, 2, true, toData},
      {"movsd xmm0, [rip + data]", {0xF2, 0x0F, 0x10, 0x05, 0, 0, 0, 0}, 4, true, toData},
      {"movdqa xmm0, [rip + data]", {0x66, 0x0F, 0x6F, 0x05, 0, 0, 0, 0}, 4, true, toData},
      {"movq rax, [rip + data]", {0xF3, 0x48, 0x0F, 0x7E, 0x05, 0, 0, 0, 0}, 5, true, toData},
      {"lea with a base register", {0x48, 0x8D, 0x04, 0x24, 0, 0, 0, 0}, 4, false, toData},
  };
  constexpr uint32_t kCodeSize = 0x200;
  for (const Case& c : cases) {
    // The value of an operand counts from the end of its instruction.
    const uint32_t size = static_cast<uint32_t>(c.code.size());
    const uint32_t end = c.valueAt + 4 + (size > c.valueAt + 4 ? 4 : 0);
    for (const uint32_t at : {0u, 1u, 7u, 13u, 15u, 16u, 17u, 30u, 0x100u, kCodeSize - size}) {
      Bytes code(kCodeSize, 0x90);
      std::copy(c.code.begin(), c.code.end(), code.begin() + at);
      putLittleEndian32(code.data() + at + c.valueAt, static_cast<uint32_t>(c.target - (kCodeAt + at + end)));
      const Bytes image = elfImage(code, Bytes(64, 0));
      const std::vector<FoundReference> found = referencesOf(image, kCodeAt, 4096);
      ASSERT_EQ(found.size(), c.found ? 1u : 0u) << c.what << " at " << at;
      if (!c.found) continue;
      EXPECT_EQ(found[0].place, kCodeAt + at + c.valueAt) << c.what << " at " << at;
      EXPECT_EQ(found[0].target, c.target) << c.what << " at " << at;
      EXPECT_TRUE(found[0].relative) << c.what;
    }
  }
}

TEST(ReferenceScanner, TakesAlignedPointersIntoTheImageFromData) {
  Bytes data(64, 0);
  put64(data, 8, 0x1200);   // into code
  put64(data, 16, 0x10);    // below the first code: a small number
  put64(data, 24, 0x3008);  // into data
  put64(data, 36, 0x1200);  // not aligned
  const Bytes image = elfImage(Bytes(0x400, 0x90), data);
  const std::vector<FoundReference> found = referencesOf(image, kDataAt, 4096);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].place, kDataAt + 8);
  EXPECT_EQ(found[0].width, 8);
  EXPECT_FALSE(found[0].relative);
  EXPECT_EQ(found[1].place, kDataAt + 24);
}

// A block keeps only what lies wholly inside it, so each block is scanned
// from its own bytes.
TEST(ReferenceScanner, TakesNoReferenceThatCrossesABlockBorder) {
  struct Case {
    uint32_t callAt;  // file offset
    size_t inFirstBlock;
  };
  for (const Case c : {Case{0x1FFB, 1}, Case{0x1FFC, 0}, Case{0x1FFF, 0}}) {
    Bytes code(0x2000, 0x90);
    const uint32_t at = c.callAt - kCodeAt;
    code[at] = 0xE8;
    putLittleEndian32(code.data() + at + 1, 0x1100 - (c.callAt + 5));
    const Bytes image = elfImage(code, Bytes(64, 0));
    EXPECT_EQ(referencesOf(image, 0x1000, 4096).size(), c.inFirstBlock) << c.callAt;
    EXPECT_TRUE(referencesOf(image, 0x2000, 4096).empty()) << c.callAt;
  }
}

// A relative value changes by how far its target moved less how far its
// own place moved; an absolute one by how far its target moved.
TEST(ReferenceScanner, CorrectsEachReferenceForTheMap) {
  Bytes code(0x1000, 0x90);
  code[0] = 0xE8;  // at 0x1000, calls 0x1900
  putLittleEndian32(code.data() + 1, 0x1900 - 0x1005);
  code[0x900] = 0xE8;  // at 0x1900, calls 0x1000
  putLittleEndian32(code.data() + 0x901, static_cast<uint32_t>(0x1000 - 0x1905));
  code[0x10] = 0x48;  // at 0x1010, lea to 0x3010
  code[0x11] = 0x8D;
  code[0x12] = 0x05;
  putLittleEndian32(code.data() + 0x13, 0x3010 - 0x1017);
  Bytes data(64, 0);
  put64(data, 8, 0x1900);
  Bytes image = elfImage(code, data);
  const ReferenceRange ranges[] = {{0x1000, 0x800, 0}, {0x1800, 0x800, 0x40}, {0x3000, 0x100, 0x80}};
  const ReferenceMap map{ranges, 3};
  const ImageLayout layout = layoutOf(image);
  EXPECT_EQ(correctBlock(layout, map, 0x1000, image.data() + 0x1000, 4096), 3u);
  EXPECT_EQ(correctBlock(layout, map, 0x3000, image.data() + 0x3000, 4096), 1u);
  EXPECT_EQ(littleEndian32(image.data() + 0x1001), 0x1900u - 0x1005 + 0x40);
  EXPECT_EQ(littleEndian32(image.data() + 0x1901), static_cast<uint32_t>(0x1000 - 0x1905 - 0x40));
  EXPECT_EQ(littleEndian32(image.data() + 0x1013), 0x3010u - 0x1017 + 0x80);
  EXPECT_EQ(littleEndian32(image.data() + 0x3008), 0x1900u + 0x40);
}

TEST(ReferenceScanner, ShiftIsThatOfTheRangeAtOrBefore) {
  const ReferenceRange ranges[] = {{0x100, 0x10, 5}, {0x200, 0x10, -7}};
  const ReferenceMap map{ranges, 2};
  EXPECT_EQ(shiftAt(map, 0x50), 0);
  EXPECT_EQ(shiftAt(map, 0x100), 5);
  EXPECT_EQ(shiftAt(map, 0x1FF), 5);
  EXPECT_EQ(shiftAt(map, 0x200), -7);
  EXPECT_EQ(shiftAt(map, 0x9000), -7);
}

// Code full of calls in every direction, over several blocks: one call
// every `gap` to `gap + spread - 1` bytes.
Bytes busyImage(uint32_t codeSize = 5 * kReferenceBlockSize + 123, uint32_t gap = 7, uint32_t spread = 9) {
  std::mt19937 random(7);
  Bytes code(codeSize);
  for (uint8_t& byte : code) byte = static_cast<uint8_t>(random());
  for (size_t at = 0; at + 5 <= code.size(); at += gap + random() % spread) {
    code[at] = 0xE8;
    const uint32_t target = kCodeAt + static_cast<uint32_t>(random() % code.size());
    putLittleEndian32(code.data() + at + 1, target - (kCodeAt + static_cast<uint32_t>(at) + 5));
  }
  const uint32_t dataAt = std::max<uint32_t>(0x8000, (kCodeAt + codeSize + 0xFFF) & ~0xFFFu);
  const uint32_t tableAt = dataAt + 0x1000;
  Bytes image(kCodeAt, 0);
  image.insert(image.end(), code.begin(), code.end());
  image.resize(tableAt + 0x1000, 0);
  // Code runs up to the section table, which moves out of its way.
  Bytes elf = elfImage({0x90}, Bytes(64, 0));
  std::copy(elf.begin(), elf.begin() + 64, image.begin());
  put64(image, 0x28, tableAt);
  image.resize(tableAt + 3 * 64, 0);
  putElfSection(image, tableAt + 64, kCodeAt, static_cast<uint32_t>(code.size()), true);
  putElfSection(image, tableAt + 128, dataAt, 64, false);
  return image;
}

// `reads` reads of 1 to 64 bytes at random places of the view's first
// `size` bytes, each showing `expected` there.
void expectShortReadsShow(ReferenceView& view, uint32_t size, uint32_t seed, int reads, const Bytes& expected) {
  std::mt19937 random(seed);
  for (int i = 0; i < reads; ++i) {
    const uint32_t from = static_cast<uint32_t>(random() % size);
    const uint32_t length = std::min<uint32_t>(1 + static_cast<uint32_t>(random() % 64), size - from);
    Bytes out(length);
    ASSERT_TRUE(view.read(out.data(), from, length));
    ASSERT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + from)) << "read " << i << " at " << from;
  }
}

class ReferenceViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = busyImage();
    const std::filesystem::path path = scratch_ / "old";
    testsupport::writeFile(path, image_);
    pool_.resetPool();
    file_ = pool_.openExisting(DosString(path.string()));
    ASSERT_NE(file_, 0);
    transform_.kind = kExecutableElf64X86_64;
    transform_.sourceSize = static_cast<uint32_t>(image_.size());
    transform_.targetSize = 1000;
    transform_.rangeCount = 3;
    transform_.ranges[0] = {0x1000, 0x1800, 0};
    transform_.ranges[1] = {0x2800, 0x1000, 0x123};
    transform_.ranges[2] = {0x4000, 0x2000, -0x40};
  }
  void TearDown() override { pool_.closeFile(file_); }

  Bytes viewed(uint32_t from, uint32_t length, uint32_t piece) {
    ReferenceView view;
    EXPECT_TRUE(view.start(pool_, file_, transform_.sourceSize, transform_.targetSize, transform_));
    Bytes out(length);
    for (uint32_t at = 0; at < length; at += piece) {
      EXPECT_TRUE(view.read(out.data() + at, from + at, std::min(piece, length - at)));
    }
    return out;
  }

  // The fixture's transform over `codeBlocks` blocks of code from kCodeAt,
  // in ranges of 0x8000 bytes that move by turns by three shifts.
  StepTransform shiftedThroughout(uint32_t codeBlocks) const {
    StepTransform transform = transform_;
    transform.rangeCount = 0;
    const int32_t shifts[] = {0x40, -0x80, 0x100};
    for (uint32_t at = kCodeAt; at + 0x8000 <= kCodeAt + codeBlocks * kReferenceBlockSize; at += 0x8000) {
      transform.ranges[transform.rangeCount] = {at, 0x8000, shifts[transform.rangeCount % 3]};
      ++transform.rangeCount;
    }
    return transform;
  }

  testsupport::ScratchDir scratch_;
  PosixPlatform platform_;
  FilePool pool_{platform_};
  Bytes image_;
  FileHandle file_ = 0;
  StepTransform transform_;
};

// The applier's view and the builder's prediction are one scan: every
// range, read whole or in pieces of any size, shows the same bytes.
TEST_F(ReferenceViewTest, AnyRangeReadsTheSameWholeOrInPieces) {
  uint32_t changed = 0;
  const Bytes predicted = qlbuild::correctedSource(
      image_, std::span<const ReferenceRange>(transform_.ranges, transform_.rangeCount), changed);
  EXPECT_GT(changed, 100u);
  const uint32_t size = static_cast<uint32_t>(image_.size());
  EXPECT_EQ(viewed(0, size, size), predicted);
  for (const uint32_t piece : {1u, 7u, 1000u, kReferenceBlockSize - 1, kReferenceBlockSize + 1}) {
    for (const uint32_t from : {0u, 0x1003u, 0x2FFEu}) {
      const Bytes expected(predicted.begin() + from, predicted.begin() + from + 0x3000);
      EXPECT_EQ(viewed(from, 0x3000, piece), expected) << "pieces of " << piece << " from " << from;
    }
  }
}

// A delta's short copies come back to blocks long after they were read,
// and to more blocks than the view keeps whole: short reads in a random
// order, through one view, show the bytes of a read of the whole.
TEST_F(ReferenceViewTest, BlocksReadAgainInAnyOrderShowTheSameBytes) {
  const uint32_t size = static_cast<uint32_t>(image_.size());
  const Bytes whole = viewed(0, size, size);
  ReferenceView view;
  ASSERT_TRUE(view.start(pool_, file_, transform_.sourceSize, transform_.targetSize, transform_));
  expectShortReadsShow(view, size, 11, 2000, whole);
}

// On a large source the record of changes fills and starts again: blocks
// recorded before, recorded after and never recorded all read as the
// builder's prediction has them.
TEST_F(ReferenceViewTest, BlocksReadAgainAfterTheRecordFillsShowTheSameBytes) {
  constexpr uint32_t kCodeBlocks = 640;
  const Bytes image = busyImage(kCodeBlocks * kReferenceBlockSize, 5, 1);
  const std::filesystem::path path = scratch_ / "large";
  testsupport::writeFile(path, image);
  const FileHandle file = pool_.openExisting(DosString(path.string()));
  ASSERT_NE(file, 0);
  StepTransform transform = shiftedThroughout(kCodeBlocks);
  transform.sourceSize = static_cast<uint32_t>(image.size());
  uint32_t changed = 0;
  const Bytes predicted = qlbuild::correctedSource(
      image, std::span<const ReferenceRange>(transform.ranges, transform.rangeCount), changed);
  ASSERT_GT(changed, kViewRecordedChanges);
  ReferenceView view;
  ASSERT_TRUE(view.start(pool_, file, transform.sourceSize, transform.targetSize, transform));
  expectShortReadsShow(view, static_cast<uint32_t>(image.size()), 5, 4000, predicted);
  pool_.closeFile(file);
}

// Hosts that lend helpers to the view, or refuse them: each counts the
// reads its helpers made.
class CountingHost : public PosixPlatform {
 public:
  bool readAt(int handle, int64_t position, void* buffer, uint32_t count) override {
    ++helperReads;
    return PosixPlatform::readAt(handle, position, buffer, count);
  }
  std::atomic<int> helperReads{0};
};

class HostWithoutHelpers : public CountingHost {
 public:
  bool startHelper(void (*)(void*), void*) override { return false; }
};

class HostWhoseHelpersCannotRead : public CountingHost {
 public:
  bool readAt(int, int64_t, void*, uint32_t) override {
    ++helperReads;
    return false;
  }
};

// A large delta reads its source front to back in short copies, going back
// and ahead now and then: whether helpers scanned the blocks ahead (a
// small source whole, a large one just ahead of the reads), could not read
// them, or were refused, every read shows the builder's prediction, and
// each step can take the helpers again.
TEST_F(ReferenceViewTest, BlocksScannedAheadShowTheSameBytes) {
  constexpr uint32_t kCodeBlocks = 4 * kScanAheadLeastBlocks;
  const Bytes code = busyImage(kCodeBlocks * kReferenceBlockSize, 5, 1);
  StepTransform transform = shiftedThroughout(kCodeBlocks);
  const uint32_t readSpan = static_cast<uint32_t>(code.size());

  struct Source {
    const char* what;
    uint32_t blocks;  // the file's, zeros behind the image
  };
  const Source sources[] = {
      {"scanned whole", kCodeBlocks + 8},
      {"scanned ahead", kWholeScanBlocks + 8},
  };
  struct Host {
    const char* what;
    CountingHost& host;
    bool helpersRead;
  };
  CountingHost withHelpers;
  HostWithoutHelpers withoutHelpers;
  HostWhoseHelpersCannotRead unreadable;
  const Host hosts[] = {
      {"helpers", withHelpers, true},
      {"no helpers", withoutHelpers, false},
      {"helpers that cannot read", unreadable, true},
  };
  for (const Source& source : sources) {
    Bytes image = code;
    image.resize(uint64_t{source.blocks} * kReferenceBlockSize, 0);
    const std::filesystem::path path = scratch_ / "large";
    testsupport::writeFile(path, image);
    transform.sourceSize = static_cast<uint32_t>(image.size());
    uint32_t changed = 0;
    const Bytes predicted = qlbuild::correctedSource(
        image, std::span<const ReferenceRange>(transform.ranges, transform.rangeCount), changed);
    ASSERT_GT(changed, 1000u);
    for (const Host& host : hosts) {
      host.host.helperReads = 0;
      FilePool pool{host.host};
      pool.resetPool();
      const FileHandle file = pool.openExisting(DosString(path.string()));
      ASSERT_NE(file, 0) << host.what;
      std::mt19937 random(3);
      for (int step = 0; step < 2; ++step) {
        ReferenceView view;
        ASSERT_TRUE(view.start(pool, file, transform.sourceSize, transform.targetSize, transform));
        for (uint32_t at = 0; at < readSpan;) {
          const uint32_t length = std::min<uint32_t>(1 + static_cast<uint32_t>(random() % 200), readSpan - at);
          Bytes out(length);
          ASSERT_TRUE(view.read(out.data(), at, length)) << host.what;
          ASSERT_TRUE(std::equal(out.begin(), out.end(), predicted.begin() + at))
              << source.what << ", " << host.what << ": read at " << at;
          at += length;
          const uint32_t jump = static_cast<uint32_t>(random() % 100);
          if (jump == 0 && at > 20 * kReferenceBlockSize) at -= 20 * kReferenceBlockSize;  // back
          if (jump == 1) at += 30 * kReferenceBlockSize;                                      // ahead
        }
      }
      EXPECT_EQ(host.host.helperReads > 0, host.helpersRead) << source.what << ", " << host.what;
      pool.closeFile(file);
    }
  }
}

TEST_F(ReferenceViewTest, RefusesATransformMadeForAnotherSource) {
  struct Case {
    const char* what;
    void (*change)(StepTransform&);
  };
  const Case cases[] = {
      {"another kind", [](StepTransform& t) { t.kind = kExecutablePe32Plus; }},
      {"another source size", [](StepTransform& t) { ++t.sourceSize; }},
      {"another target size", [](StepTransform& t) { ++t.targetSize; }},
      {"a map past the old image", [](StepTransform& t) { t.ranges[2].length = 0x100000; }},
  };
  for (const Case& c : cases) {
    StepTransform transform = transform_;
    c.change(transform);
    ReferenceView view;
    EXPECT_FALSE(view.start(pool_, file_, transform_.sourceSize, transform_.targetSize, transform)) << c.what;
  }
}

}  // namespace
}  // namespace ql
