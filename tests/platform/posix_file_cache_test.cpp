// The POSIX file services read ahead and write behind; callers must see
// exactly what the plain system calls would show them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/posix_platform.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::vector<uint8_t> onDisk(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PosixFileCacheTest : public ::testing::Test {
 protected:
  testsupport::ScratchDir scratch;
  PosixPlatform platform;
  std::string name(const char* leaf) { return (scratch.path() / leaf).string(); }
};

// Small writes are held back; sizes, positions and read-backs already show
// them, and the file holds every byte once it is closed.
TEST_F(PosixFileCacheTest, HeldBackWritesShowInSizeReadBackAndFile) {
  const std::vector<uint8_t> data = pattern(300000);
  const int file = platform.createExclusive(name("out").c_str());
  ASSERT_GE(file, 0);
  for (size_t at = 0; at < data.size(); at += 1000) {
    const uint32_t count = static_cast<uint32_t>(std::min<size_t>(1000, data.size() - at));
    ASSERT_EQ(platform.writeBytes(file, data.data() + at, count), static_cast<int32_t>(count));
    ASSERT_EQ(platform.fileSize(file), static_cast<int64_t>(at + count));
    ASSERT_EQ(platform.filePosition(file), static_cast<int64_t>(at + count));
  }
  uint8_t back[1024];
  for (int64_t from : {int64_t{0}, int64_t{150000}, int64_t{299000}}) {
    ASSERT_TRUE(platform.seekTo(file, from));
    ASSERT_EQ(platform.readBytes(file, back, 1000), 1000);
    EXPECT_TRUE(std::equal(back, back + 1000, data.begin() + from));
    EXPECT_EQ(platform.filePosition(file), from + 1000);
  }
  ASSERT_TRUE(platform.seekTo(file, platform.fileSize(file)));
  ASSERT_EQ(platform.writeBytes(file, "end", 3), 3);
  ASSERT_TRUE(platform.closeHandle(file));
  std::vector<uint8_t> want = data;
  want.insert(want.end(), {'e', 'n', 'd'});
  EXPECT_EQ(onDisk(scratch.path() / "out"), want);
}

// A read across the end delivers what is there and moves the position by
// that much; the next read delivers nothing.
TEST_F(PosixFileCacheTest, ShortReadAtTheEndCountsAndMovesLikeAPlainRead) {
  const std::vector<uint8_t> data = pattern(70000);
  std::ofstream(scratch.path() / "in", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const int file = platform.openReadOnly(name("in").c_str());
  ASSERT_GE(file, 0);
  uint8_t buffer[1024];
  ASSERT_TRUE(platform.seekTo(file, 69500));
  EXPECT_EQ(platform.readBytes(file, buffer, 1024), 500);
  EXPECT_TRUE(std::equal(buffer, buffer + 500, data.begin() + 69500));
  EXPECT_EQ(platform.filePosition(file), 70000);
  EXPECT_EQ(platform.readBytes(file, buffer, 1024), 0);
  ASSERT_TRUE(platform.seekTo(file, 80000));
  EXPECT_EQ(platform.readBytes(file, buffer, 10), 0);
  EXPECT_EQ(platform.filePosition(file), 80000);
  EXPECT_EQ(platform.fileSize(file), 70000);
  platform.closeHandle(file);
}

// A large read-only file is served from a mapping of the size it had when
// it was opened. When another program shortens it under the reader, the
// first read of a vanished page does not bring the run down: it comes back
// as the plain read would, and so does every read after it. Bytes added
// behind the first size are read as well.
TEST_F(PosixFileCacheTest, MappedFileReadsLikePlainReadsWhenResizedUnderneath) {
  const std::vector<uint8_t> data = pattern(300000);
  const fs::path path = scratch.path() / "big";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const int file = platform.openReadOnly(name("big").c_str());
  ASSERT_GE(file, 0);
  uint8_t buffer[1024];
  for (int64_t from : {int64_t{250000}, int64_t{3}, int64_t{131071}, int64_t{298976}}) {
    ASSERT_TRUE(platform.seekTo(file, from));
    ASSERT_EQ(platform.readBytes(file, buffer, 1024), 1024);
    EXPECT_TRUE(std::equal(buffer, buffer + 1024, data.begin() + from)) << from;
  }
  fs::resize_file(path, 100000);
  ASSERT_TRUE(platform.seekTo(file, 200000));
  EXPECT_EQ(platform.readBytes(file, buffer, 1024), 0);
  EXPECT_EQ(platform.filePosition(file), 200000);
  ASSERT_TRUE(platform.seekTo(file, 99500));
  EXPECT_EQ(platform.readBytes(file, buffer, 1024), 500);
  EXPECT_TRUE(std::equal(buffer, buffer + 500, data.begin() + 99500));
  // Lengthened past its first size, the file shows the new bytes too.
  std::vector<uint8_t> longer = pattern(400000);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(longer.data()), static_cast<std::streamsize>(longer.size()));
  ASSERT_TRUE(platform.seekTo(file, 299500));
  ASSERT_EQ(platform.readBytes(file, buffer, 1024), 1024);
  EXPECT_TRUE(std::equal(buffer, buffer + 1024, longer.begin() + 299500));
  EXPECT_EQ(platform.fileSize(file), 400000);
  platform.closeHandle(file);
}

// A file opened for reading refuses writes, cache or no cache.
TEST_F(PosixFileCacheTest, ReadOnlyFileRefusesWrites) {
  std::ofstream(scratch.path() / "ro") << "content";
  const int file = platform.openReadOnly(name("ro").c_str());
  ASSERT_GE(file, 0);
  EXPECT_EQ(platform.writeBytes(file, "x", 1), -1);
  char buffer[7];
  EXPECT_EQ(platform.readBytes(file, buffer, 7), 7);
  platform.closeHandle(file);
  EXPECT_EQ(fs::file_size(scratch.path() / "ro"), 7u);
}

// Two handles on one file: bytes held back by the writer are what the
// reader gets.
TEST_F(PosixFileCacheTest, SecondHandleSeesHeldBackBytes) {
  const int writer = platform.createExclusive(name("both").c_str());
  ASSERT_GE(writer, 0);
  ASSERT_EQ(platform.writeBytes(writer, "abcdef", 6), 6);
  const int reader = platform.openReadOnly(name("both").c_str());
  ASSERT_GE(reader, 0);
  EXPECT_EQ(platform.fileSize(reader), 6);
  char buffer[6];
  ASSERT_EQ(platform.readBytes(reader, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  ASSERT_EQ(platform.writeBytes(writer, "gh", 2), 2);
  ASSERT_TRUE(platform.seekTo(reader, 4));
  char more[4];
  ASSERT_EQ(platform.readBytes(reader, more, 4), 4);
  EXPECT_EQ(std::string(more, 4), "efgh");
  platform.closeHandle(reader);
  platform.closeHandle(writer);
}

// The time stamp is set after everything held back is written, so no late
// write moves it; space reserved ahead is given back at the close.
TEST_F(PosixFileCacheTest, StampAndSizeAreFinalAfterClose) {
  const int file = platform.createExclusive(name("stamp").c_str());
  ASSERT_GE(file, 0);
  ASSERT_EQ(platform.writeBytes(file, "0123456789", 10), 10);
  const uint32_t stamp = (uint32_t{(2001 - 1980) << 9 | 2 << 5 | 3} << 16) | (4u << 11 | 5u << 5 | 3u);
  ASSERT_TRUE(platform.setFileTime(file, stamp));
  ASSERT_TRUE(platform.closeHandle(file));
  struct stat status;
  ASSERT_EQ(stat(name("stamp").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 10);
  EXPECT_LE(status.st_blocks * 512, 64 * 1024);  // no megabyte left reserved
  struct tm local;
  const time_t modified = status.st_mtime;
  localtime_r(&modified, &local);
  EXPECT_EQ(local.tm_year + 1900, 2001);
  EXPECT_EQ(local.tm_hour, 4);
  EXPECT_EQ(local.tm_min, 5);
}

// A view of part of a file (Platform::openSlice) reads, seeks and sizes as
// a file of that part alone, from any offset (page-aligned or not), refuses
// writes, and leaves the file's own handle as it was; a file cut under the
// view makes its reads come back short, as a plain file's would. Bytes the
// file's handle held back are in the view.
TEST_F(PosixFileCacheTest, ViewReadsAsAFileOfItsPartAlone) {
  const std::vector<uint8_t> data = pattern(300000);
  const int file = platform.createExclusive(name("whole").c_str());
  ASSERT_GE(file, 0);
  ASSERT_EQ(platform.writeBytes(file, data.data(), 200000), 200000);
  ASSERT_EQ(platform.writeBytes(file, data.data() + 200000, 100000), 100000);
  constexpr int64_t kStart = 70001;
  constexpr uint32_t kLength = 200000;
  const int view = platform.openSlice(file, kStart, kLength);
  ASSERT_GE(view, 0);
  EXPECT_EQ(platform.fileSize(view), kLength);
  uint8_t buffer[1024];
  for (int64_t from : {int64_t{0}, int64_t{4095}, int64_t{150000}}) {
    ASSERT_TRUE(platform.seekTo(view, from));
    ASSERT_EQ(platform.readBytes(view, buffer, sizeof buffer), 1024);
    EXPECT_TRUE(std::equal(buffer, buffer + 1024, data.begin() + kStart + from)) << from;
  }
  ASSERT_TRUE(platform.seekTo(view, kLength - 10));
  EXPECT_EQ(platform.readBytes(view, buffer, sizeof buffer), 10);
  EXPECT_TRUE(std::equal(buffer, buffer + 10, data.begin() + kStart + kLength - 10));
  EXPECT_EQ(platform.readBytes(view, buffer, sizeof buffer), 0);
  EXPECT_EQ(platform.filePosition(view), kLength);
  ASSERT_TRUE(platform.seekTo(view, 0));
  EXPECT_LT(platform.writeBytes(view, "x", 1), 0);
  // The file's own handle kept its place and its bytes.
  EXPECT_EQ(platform.filePosition(file), 300000);
  ASSERT_TRUE(platform.seekTo(file, kStart));
  ASSERT_EQ(platform.readBytes(file, buffer, sizeof buffer), 1024);
  EXPECT_TRUE(std::equal(buffer, buffer + 1024, data.begin() + kStart));
  // Cut under the view: the rest comes back short, what is left reads.
  fs::resize_file(scratch.path() / "whole", kStart + 100000);
  ASSERT_TRUE(platform.seekTo(view, 150000));
  EXPECT_EQ(platform.readBytes(view, buffer, sizeof buffer), 0);
  ASSERT_TRUE(platform.seekTo(view, 99500));
  EXPECT_EQ(platform.readBytes(view, buffer, sizeof buffer), 500);
  EXPECT_TRUE(std::equal(buffer, buffer + 500, data.begin() + kStart + 99500));
  EXPECT_TRUE(platform.closeHandle(view));
  platform.closeHandle(file);
}

}  // namespace
}  // namespace ql
