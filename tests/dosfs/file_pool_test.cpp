// The ten-slot file pool and the file and directory operations, on real
// files in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "dosfs/file_pool.h"
#include "support/scripted_platform.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// Reads through the host's file system instead of the pool, so a check on disk does not lean on
// the code under test.
std::string contentOf(const fs::path& path) {
  const testsupport::Bytes bytes = readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class FilePoolTest : public ::testing::Test {
 protected:
  FilePoolTest() { pool.resetPool(); }

  // The DOS form of a path inside the scratch directory.
  DosString dos(const std::string& name) const {
    return DosString(testsupport::backslashed((scratch / name).string()));
  }

  // A file A in the scratch directory holding `content`, opened read-only
  // (0 where it does not open).
  FileHandle openFileA(const std::string& content) {
    writeFile(scratch / "A", content);
    return pool.openExisting(dos("A"));
  }

  // Needs a handle still at position 0: it asks for as many bytes as the whole file holds, and
  // readExact fails when fewer are left.
  std::string readAll(FileHandle handle) {
    const int32_t size = pool.fileSize(handle);
    std::string text(static_cast<size_t>(size), '\0');
    EXPECT_TRUE(pool.readExact(handle, text.data(), static_cast<uint32_t>(size)));
    return text;
  }

  testsupport::ScratchDir scratch;
  // Declared before the pool because members are built in this order and the pool is constructed
  // from the host.
  ScriptedPlatform host;
  FilePool pool{host};
};

// --- Slots ---

TEST_F(FilePoolTest, TenOpensTakeSlotsOneToTenAndTheEleventhFails) {
  // One file more than there are slots, each with its own text, so that a mixed-up slot would show
  // in the contents read below.
  for (int i = 1; i <= 11; ++i) writeFile(scratch / ("F" + std::to_string(i)), "file " + std::to_string(i));
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(pool.openExisting(dos("F" + std::to_string(i))), i);
  }
  EXPECT_EQ(pool.openExisting(dos("F11")), 0);
  // With no slot to hold the new file, createNew must fail without leaving an empty file on disk.
  EXPECT_EQ(pool.createNew(dos("NEW")), 0);
  EXPECT_FALSE(fs::exists(scratch / "NEW"));
  // The file is there, but fileExists finds out by opening it, which takes a free slot.
  EXPECT_FALSE(pool.fileExists(dos("F11"))) << "a full pool cannot tell";
  EXPECT_EQ(pool.slotsInUse(), 10);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(readAll(i), "file " + std::to_string(i)) << "slot " << i;
  }
}

TEST_F(FilePoolTest, TheLowestFreeSlotIsTakenAgain) {
  for (int i = 1; i <= 6; ++i) writeFile(scratch / ("F" + std::to_string(i)), "file " + std::to_string(i));
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(pool.openExisting(dos("F" + std::to_string(i))), i);
  // Slots 1, 2, 4 and 5 stay in use. The next open must fill the gap at 3, and only the one after
  // that goes on to 6.
  pool.closeFile(3);
  EXPECT_EQ(pool.slotsInUse(), 4);
  EXPECT_EQ(pool.openExisting(dos("F6")), 3);
  EXPECT_EQ(readAll(3), "file 6");
  EXPECT_EQ(pool.openExisting(dos("F6")), 6);
}

TEST_F(FilePoolTest, FailedOpenLeavesThePoolAsItWas) {
  writeFile(scratch / "A", "a");
  writeFile(scratch / "B", "b");
  ASSERT_EQ(pool.openExisting(dos("A")), 1);
  EXPECT_EQ(pool.openExisting(dos("MISSING")), 0);
  // The parent directory NODIR does not exist. This and the failed open before it must both give
  // back whatever slot they tried, or B below would not get slot 2.
  EXPECT_EQ(pool.createNew(dos("NODIR\\NEW")), 0);
  EXPECT_EQ(pool.slotsInUse(), 1);
  EXPECT_EQ(pool.openExisting(dos("B")), 2);
}

// --- Reading and writing ---

TEST_F(FilePoolTest, CreateNewRefusesAnExistingFileAndKeepsIt) {
  writeFile(scratch / "OLD.DAT", "precious");
  EXPECT_EQ(pool.createNew(dos("OLD.DAT")), 0);
  EXPECT_EQ(pool.slotsInUse(), 0);
  EXPECT_EQ(contentOf(scratch / "OLD.DAT"), "precious");
}

TEST_F(FilePoolTest, CreatedFileIsEmptyAndOpenForReadingAndWriting) {
  const FileHandle handle = pool.createNew(dos("NEW.DAT"));
  ASSERT_NE(handle, 0);
  EXPECT_EQ(pool.fileSize(handle), 0);
  ASSERT_TRUE(pool.writeExact(handle, "hello", 5));
  // Writing left the position at 5, the end of the file, so reading back needs a seek first.
  // seekTo returns 0 for success, unlike the operations that return true.
  ASSERT_EQ(pool.seekTo(handle, 1), 0);
  char buffer[4] = {};
  ASSERT_TRUE(pool.readExact(handle, buffer, 4));
  EXPECT_EQ(std::string(buffer, 4), "ello");
  pool.closeFile(handle);
  EXPECT_EQ(contentOf(scratch / "NEW.DAT"), "hello");
}

TEST_F(FilePoolTest, ExistingFilesOpenReadOnly) {
  const FileHandle handle = openFileA("abc");
  ASSERT_NE(handle, 0);
  EXPECT_FALSE(pool.writeExact(handle, "x", 1));
  EXPECT_TRUE(pool.writeExact(handle, "x", 0)) << "a count of 0 always succeeds";
  pool.closeFile(handle);
  EXPECT_EQ(contentOf(scratch / "A"), "abc");
}

TEST_F(FilePoolTest, ShortReadFailsAndKeepsWhatArrived) {
  const FileHandle handle = openFileA("abcdef");
  ASSERT_NE(handle, 0);
  char buffer[8] = {};
  ASSERT_TRUE(pool.readExact(handle, buffer, 2));
  EXPECT_FALSE(pool.readExact(handle, buffer, 8));
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  EXPECT_EQ(pool.filePosition(handle), 6);
  EXPECT_TRUE(pool.readExact(handle, buffer, 0));
  EXPECT_FALSE(pool.readExact(handle, buffer, 1));
}

TEST_F(FilePoolTest, SizeLeavesThePositionAlone) {
  const FileHandle handle = openFileA("0123456789");
  ASSERT_NE(handle, 0);
  char buffer[3];
  ASSERT_TRUE(pool.readExact(handle, buffer, 3));
  EXPECT_EQ(pool.fileSize(handle), 10);
  EXPECT_EQ(pool.filePosition(handle), 3);
  ASSERT_TRUE(pool.readExact(handle, buffer, 1));
  EXPECT_EQ(buffer[0], '3');
}

TEST_F(FilePoolTest, SeekTakesPositionsBeyondTheEndButNotBeforeTheStart) {
  const FileHandle handle = openFileA("0123");
  ASSERT_NE(handle, 0);
  EXPECT_EQ(pool.seekTo(handle, 100), 0);
  EXPECT_EQ(pool.filePosition(handle), 100);
  EXPECT_NE(pool.seekTo(handle, -1), 0);
  EXPECT_NE(pool.seekTo(0, 0), 0);
}

// A file of 2 GiB or more must not look like a small one.
TEST_F(FilePoolTest, SizesFrom2GiBUpMatchNothing) {
  struct Case {
    off_t size;
    int32_t reported;
  };
  const Case cases[] = {{INT32_MAX, INT32_MAX}, {off_t{1} << 31, -1}, {(off_t{1} << 32) + 5, -1}};
  for (const Case& c : cases) {
    const fs::path path = scratch / "SPARSE";
    writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    const FileHandle handle = pool.openExisting(dos("SPARSE"));
    ASSERT_NE(handle, 0);
    EXPECT_EQ(pool.fileSize(handle), c.reported) << c.size;
    pool.closeFile(handle);
    fs::remove(path);
  }
  const FileHandle handle = openFileA("a");
  EXPECT_NE(pool.seekTo(handle, int64_t{1} << 31), 0);
}

// --- Closing and deleting ---

TEST_F(FilePoolTest, EraseClosedDeletesTheFileTheHandleNamed) {
  writeFile(scratch / "KEEP", "k");
  const FileHandle handle = pool.createNew(dos("TEMP.TMP"));
  ASSERT_NE(handle, 0);
  // eraseClosed works only after closeFile. The slot then counts as free, but the handle still
  // leads to the file's name.
  EXPECT_FALSE(pool.eraseClosed(handle)) << "still open";
  EXPECT_TRUE(fs::exists(scratch / "TEMP.TMP"));
  pool.closeFile(handle);
  EXPECT_EQ(pool.slotsInUse(), 0);
  EXPECT_TRUE(pool.eraseClosed(handle));
  EXPECT_FALSE(fs::exists(scratch / "TEMP.TMP"));
  EXPECT_TRUE(fs::exists(scratch / "KEEP"));
}

TEST_F(FilePoolTest, DeleteRemovesReadOnlyFilesButNotDirectories) {
  writeFile(scratch / "RO.DAT", "x");
  ASSERT_EQ(chmod((scratch / "RO.DAT").c_str(), 0444), 0);
  EXPECT_TRUE(pool.deleteFile(dos("RO.DAT")));
  EXPECT_FALSE(fs::exists(scratch / "RO.DAT"));
  EXPECT_FALSE(pool.deleteFile(dos("RO.DAT")));
  fs::create_directory(scratch / "DIR");
  EXPECT_FALSE(pool.deleteFile(dos("DIR")));
  EXPECT_TRUE(fs::is_directory(scratch / "DIR"));
}

// Deleting a link removes the link; the file it points to, which may lie
// outside the package, keeps its content and its permissions.
TEST_F(FilePoolTest, DeleteRemovesALinkAndLeavesItsTargetAlone) {
  writeFile(scratch / "SHARED.CFG", "shared");
  // Read-only on purpose: a delete that first made the file writable through the link's path would
  // change the target's permissions, and the mode check at the end would show it.
  ASSERT_EQ(chmod((scratch / "SHARED.CFG").c_str(), 0444), 0);
  fs::create_symlink("SHARED.CFG", scratch / "LINK.CFG");
  EXPECT_TRUE(pool.deleteFile(dos("LINK.CFG")));
  EXPECT_FALSE(fs::is_symlink(scratch / "LINK.CFG"));
  struct stat status;
  ASSERT_EQ(stat((scratch / "SHARED.CFG").c_str(), &status), 0);
  // The mask drops the file type bits from st_mode and leaves only the permissions.
  EXPECT_EQ(status.st_mode & 07777, mode_t{0444});
}

TEST_F(FilePoolTest, RenameNeverReplacesAnExistingFile) {
  writeFile(scratch / "A", "a");
  writeFile(scratch / "B", "b");
  // The plain POSIX rename would silently replace B, so the refusal has to come from the pool.
  EXPECT_FALSE(pool.renameFile(dos("A"), dos("B")));
  EXPECT_EQ(contentOf(scratch / "A"), "a");
  EXPECT_EQ(contentOf(scratch / "B"), "b");
  EXPECT_FALSE(pool.renameFile(dos("MISSING"), dos("C")));
  fs::create_directory(scratch / "SUB");
  EXPECT_TRUE(pool.renameFile(dos("A"), dos("SUB\\A")));
  EXPECT_FALSE(fs::exists(scratch / "A"));
  EXPECT_EQ(contentOf(scratch / "SUB" / "A"), "a");
}

// --- Names and directories ---

TEST_F(FilePoolTest, ExistsIsOnlyForFilesAndIsDirectoryOnlyForDirectories) {
  writeFile(scratch / "FILE", "f");
  fs::create_directory(scratch / "DIR");
  EXPECT_TRUE(pool.fileExists(dos("FILE")));
  EXPECT_FALSE(pool.fileExists(dos("DIR")));
  EXPECT_FALSE(pool.fileExists(dos("MISSING")));
  EXPECT_TRUE(pool.isDirectory(dos("DIR")));
  EXPECT_FALSE(pool.isDirectory(dos("FILE")));
  EXPECT_FALSE(pool.isDirectory(dos("MISSING")));
  EXPECT_EQ(pool.slotsInUse(), 0) << "fileExists closes what it opened";
}

TEST_F(FilePoolTest, DirectoriesAreMadeOnceAndRemovedOnlyWhenEmpty) {
  EXPECT_EQ(pool.makeDirectory(dos("DIR")), DirectoryMade::Made);
  EXPECT_EQ(pool.makeDirectory(dos("DIR")), DirectoryMade::Refused);
  EXPECT_TRUE(fs::is_directory(scratch / "DIR"));
  writeFile(scratch / "DIR" / "F", "f");
  pool.removeDirectory(dos("DIR"));
  EXPECT_TRUE(fs::exists(scratch / "DIR" / "F"));
  fs::remove(scratch / "DIR" / "F");
  pool.removeDirectory(dos("DIR"));
  EXPECT_FALSE(fs::exists(scratch / "DIR"));
  pool.removeDirectory(dos("DIR"));  // missing: nothing happens
}

// Runs with a time zone that has summer time, whatever the machine's zone.
class ZoneWithSummerTime {
 public:
  ZoneWithSummerTime() {
    const char* old = getenv("TZ");
    // Kept apart from the saved text so that an unset TZ is unset again afterwards, not set to an
    // empty string.
    hadZone_ = old != nullptr;
    // Copied before setenv, which may invalidate the text that getenv pointed to.
    if (hadZone_) saved_ = old;
    // One hour ahead of UTC, two from the last Sunday in March to the last Sunday in October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  ~ZoneWithSummerTime() {
    if (hadZone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadZone_ = false;
  std::string saved_;
};

TEST_F(FilePoolTest, DateAndTimeAreSetFromDosLocalTime) {
  struct Case {
    int year, month, day, hour, minute, second;
  };
  // The first and last years are the limits of the seven-bit year field, 1980 + 0 and 1980 + 127.
  // All seconds are even because DOS stores them in steps of two.
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0},
      {2001, 6, 15, 13, 45, 58},  // summer time
      {2023, 12, 24, 18, 30, 2},
      {2107, 12, 31, 23, 59, 58},
  };
  const ZoneWithSummerTime zone;
  for (const Case& c : cases) {
    // For 2001-06-15 this is 21 << 9 | 6 << 5 | 15 = 10959, and 13:45:58 gives 13 << 11 | 45 << 5
    // | 29 = 28093 on the next line.
    const uint32_t date = static_cast<uint32_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
    const uint32_t time = static_cast<uint32_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
    const FileHandle handle = pool.createNew(dos("STAMPED"));
    ASSERT_NE(handle, 0);
    EXPECT_TRUE(pool.setFileDateTime(handle, (date << 16) | time));
    // Closed before the time is read back, so a close that stamped the file anew would be noticed.
    pool.closeFile(handle);
    struct stat status;
    ASSERT_EQ(stat((scratch / "STAMPED").c_str(), &status), 0);
    struct tm local;
    ASSERT_NE(localtime_r(&status.st_mtime, &local), nullptr);
    EXPECT_EQ(local.tm_year + 1900, c.year);
    EXPECT_EQ(local.tm_mon + 1, c.month);
    EXPECT_EQ(local.tm_mday, c.day);
    // An error in handling summer time shows up here, as an hour too many or too few in the June
    // case.
    EXPECT_EQ(local.tm_hour, c.hour) << c.year << "-" << c.month;
    EXPECT_EQ(local.tm_min, c.minute);
    EXPECT_EQ(local.tm_sec, c.second);
    // The next round creates the same name again, and createNew refuses a file that exists.
    ASSERT_TRUE(pool.eraseClosed(handle));
  }
}

// --- Paths that were cut ---

// A path cut at the string's capacity (255 characters on DOS, the host's
// longest path elsewhere) names another file. Each operation must refuse
// it, even though the file that the cut text names exists.
class FilePoolCutPathTest : public FilePoolTest {
 protected:
  FilePoolCutPathTest() {
    const std::string base = dos("").c_str();  // ends with "\"
    // Components the file system takes, up to the capacity exactly.
    size_t room = DosString::kCapacity - base.size();
    // Each separator uses up one character of the room as well, so the finished name fills the
    // capacity to the last character.
    while (room > 0) {
      if (!shortName.empty()) {
        shortName += '\\';
        --room;
      }
      // Taking the rest once 120 or fewer remain keeps the last component at least 20 long after a
      // split, so the name never ends in a separator. Room for 250 becomes 100, a separator, 100,
      // a separator and 48.
      const size_t part = room > 120 ? 100 : room;
      shortName += std::string(part, 'N');
      room -= part;
    }
    // The base and the short name already fill the string, so the whole of "\REAL.DAT" falls off
    // and the cut text is a well-formed path to something else.
    cut = DosString(base + shortName + "\\REAL.DAT");
  }

  fs::path hostOfCut() const {
    std::string host = shortName;
    std::replace(host.begin(), host.end(), '\\', '/');
    return scratch / host;
  }

  std::string shortName;  // what the cut text names below the scratch directory
  DosString cut;
};

TEST_F(FilePoolCutPathTest, IsRefusedByEveryOperation) {
  ASSERT_TRUE(cut.wasCut());
  ASSERT_EQ(cut.size(), DosString::kCapacity);
  ASSERT_EQ(std::string(cut.view()), std::string(dos(shortName).view()));

  // Nothing is made at the cut name.
  EXPECT_EQ(pool.createNew(cut), 0);
  EXPECT_EQ(pool.makeDirectory(cut), DirectoryMade::Refused);
  EXPECT_FALSE(fs::exists(hostOfCut()));

  // An existing file at the cut name is not touched.
  writeFile(hostOfCut(), "other");
  EXPECT_EQ(pool.openExisting(cut), 0);
  EXPECT_FALSE(pool.fileExists(cut));
  EXPECT_FALSE(pool.deleteFile(cut));
  EXPECT_FALSE(pool.renameFile(cut, dos("MOVED")));
  EXPECT_EQ(contentOf(hostOfCut()), "other");
  EXPECT_FALSE(fs::exists(scratch / "MOVED"));
  writeFile(scratch / "SRC", "s");
  fs::remove(hostOfCut());
  EXPECT_FALSE(pool.renameFile(dos("SRC"), cut));
  EXPECT_FALSE(fs::exists(hostOfCut()));
  EXPECT_TRUE(fs::exists(scratch / "SRC"));

  // Nor is an empty directory there.
  fs::create_directory(hostOfCut());
  EXPECT_FALSE(pool.isDirectory(cut));
  pool.removeDirectory(cut);
  EXPECT_TRUE(fs::is_directory(hostOfCut()));
  EXPECT_EQ(pool.slotsInUse(), 0);
}

}  // namespace
}  // namespace ql
