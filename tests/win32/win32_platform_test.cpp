// The Win32 host layer, cross-built and run under Wine: the mapping of the
// program's UTF-8 names onto wide paths (non-ASCII names, paths past
// MAX_PATH), the file services' refusals, time stamps and attributes, the
// environment and arguments, redirected output with its CR LF, the keyboard
// from a file or a pipe, the timer pause and the console control events.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32_platform.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  // With -1 as the input length the count includes the terminating zero: L"ab" gives 3, so the
  // string is made 2 long and the second call puts its zero on the string's own terminator.
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
  return text;
}

// A fresh directory under the current one, removed at the end; the tests
// name files relative to it or by its absolute DOS path.
class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs that run at the same time in one directory
    // apart. Leftovers under the same name are removed before the directory is made.
    root_ = fs::absolute(fs::path(L"w32t" + std::to_wstring(GetCurrentProcessId())));
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    for (auto& entry : fs::recursive_directory_iterator(root_, ignored)) {
      // Windows refuses to delete a read-only file by default, and LinksAndReplacesInOneStep
      // leaves C.DAT read-only, so the attributes are reset before the tree is removed.
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& relative) const { return utf8(root_.wstring()) + "\\" + relative; }

  // Creates a file with the given content through the layer.
  void put(const std::string& relative, const std::string& content) {
    // Creation is exclusive, so a name can be put only while it is free. A failed ASSERT in this
    // helper leaves the helper, not the test that called it.
    const int handle = platform.createExclusive(path(relative).c_str());
    ASSERT_GE(handle, 0) << relative;
    ASSERT_EQ(platform.writeBytes(handle, content.data(), static_cast<uint32_t>(content.size())),
              static_cast<int32_t>(content.size()));
    ASSERT_TRUE(platform.closeHandle(handle));
  }

  std::string contentOf(const std::string& relative) {
    const int handle = platform.openReadOnly(path(relative).c_str());
    // The marker tells a missing file from an empty one, which gives an empty string.
    if (handle < 0) return "<missing>";
    std::string content(static_cast<size_t>(platform.fileSize(handle)), '\0');
    platform.readBytes(handle, content.data(), static_cast<uint32_t>(content.size()));
    platform.closeHandle(handle);
    return content;
  }

  fs::path root_;
  // The file tests neither read keys nor write output, so both handles are invalid.
  Win32Platform platform{INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false};
};

TEST_F(Win32Files, ReadWriteSeekAndSizeOnOneHandle) {
  const int handle = platform.createExclusive(path("A.DAT").c_str());
  ASSERT_GE(handle, 0);
  EXPECT_EQ(platform.writeBytes(handle, "hello world", 11), 11);
  EXPECT_EQ(platform.fileSize(handle), 11);
  EXPECT_EQ(platform.filePosition(handle), 11);
  ASSERT_TRUE(platform.seekTo(handle, 6));
  // The zero fill ends the text behind the 5 bytes that are read from position 6 of 11, so that it
  // can be compared as a C string.
  char buffer[16] = {};
  EXPECT_EQ(platform.readBytes(handle, buffer, 16), 5) << "a read at the end is short";
  EXPECT_STREQ(buffer, "world");
  EXPECT_FALSE(platform.seekTo(handle, -1));
  EXPECT_TRUE(platform.seekTo(handle, 100)) << "beyond the end is allowed";
  EXPECT_TRUE(platform.syncHandle(handle));
  EXPECT_TRUE(platform.closeHandle(handle));
  // A handle is good for one close; the second must be reported as a failure.
  EXPECT_FALSE(platform.closeHandle(handle));
}

TEST_F(Win32Files, RefusalsOfTheFileServices) {
  put("A.DAT", "original");
  EXPECT_LT(platform.createExclusive(path("A.DAT").c_str()), 0) << "an existing name";
  // The refusal must also leave the file as it was, neither emptied nor rewritten.
  EXPECT_EQ(contentOf("A.DAT"), "original");
  const int reading = platform.openReadOnly(path("A.DAT").c_str());
  ASSERT_GE(reading, 0);
  EXPECT_LT(platform.writeBytes(reading, "x", 1), 0) << "a read-only handle";
  platform.closeHandle(reading);

  ASSERT_EQ(platform.makeDirectory(path("SUB").c_str()), DirectoryMade::Made);
  EXPECT_EQ(platform.makeDirectory(path("SUB").c_str()), DirectoryMade::Refused);
  EXPECT_LT(platform.openReadOnly(path("SUB").c_str()), 0) << "a directory";
  EXPECT_LT(platform.openReadOnly(path("NONE.DAT").c_str()), 0);
  EXPECT_FALSE(platform.deleteFile(path("SUB").c_str())) << "deleting never removes a directory";

  put("B.DAT", "other");
  // Renaming never replaces: with both names taken the call fails and B.DAT keeps its content. The
  // next rename, to a free name in another directory, succeeds.
  EXPECT_FALSE(platform.renameFile(path("A.DAT").c_str(), path("B.DAT").c_str()));
  EXPECT_EQ(contentOf("B.DAT"), "other");
  EXPECT_TRUE(platform.renameFile(path("A.DAT").c_str(), path("SUB\\A.DAT").c_str()));
  EXPECT_EQ(contentOf("SUB\\A.DAT"), "original");

  put("SUB\\C.DAT", "");
  // SUB holds the moved A.DAT and the empty C.DAT by now.
  EXPECT_FALSE(platform.removeDirectory(path("SUB").c_str())) << "not empty";
  EXPECT_TRUE(platform.syncDirectory(path("SUB").c_str()));
  // Only a directory can be synced this way; a file's path is refused.
  EXPECT_FALSE(platform.syncDirectory(path("B.DAT").c_str()));
}

TEST_F(Win32Files, TheHandleTableFillsAndFreesLowestFirst) {
  put("A.DAT", "a");
  // Sixteen files can be open at once, and the seventeenth open is refused even though the file
  // exists.
  int handles[16];
  for (int& handle : handles) {
    handle = platform.openReadOnly(path("A.DAT").c_str());
    ASSERT_GE(handle, 0);
  }
  EXPECT_LT(platform.openReadOnly(path("A.DAT").c_str()), 0);
  platform.closeHandle(handles[3]);
  // Slot 3 is the only free one, so the new file must get its number. The array therefore still
  // names all sixteen open handles, and the loop below closes each once.
  EXPECT_EQ(platform.openReadOnly(path("A.DAT").c_str()), handles[3]);
  for (int handle : handles) platform.closeHandle(handle);
}

// Names are UTF-8 for the program and UTF-16 for Windows: what the layer
// creates, Windows lists under the same letters.
TEST_F(Win32Files, NonAsciiNamesAreUtf8) {
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the "e" would become part of \x9F.
  put("Gr\xC3\xBC\xC3\x9F" "e.TXT", "hello");
  put("\xD0\x9C\xD0\xB8\xD1\x80.TXT", "mir");
  EXPECT_TRUE(fs::exists(root_ / L"Gr\u00FC\u00DFe.TXT"));
  EXPECT_TRUE(fs::exists(root_ / L"\u041C\u0438\u0440.TXT"));
  EXPECT_EQ(contentOf("Gr\xC3\xBC\xC3\x9F" "e.TXT"), "hello");
  EXPECT_TRUE(platform.renameFile(path("Gr\xC3\xBC\xC3\x9F" "e.TXT").c_str(),
                                  path("\xC3\x84rger.TXT").c_str()));
  EXPECT_TRUE(fs::exists(root_ / L"\u00C4rger.TXT"));
  // Bytes that are not UTF-8 name no file at all.
  EXPECT_LT(platform.createExclusive(path("\xFC.TXT").c_str()), 0);
  // Two entries are left, the renamed file and the Cyrillic one: the rename left no second name
  // behind, and the refused creation left no file.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
}

TEST_F(Win32Files, NamesDirectoriesAndIdentity) {
  put("A.DAT", "a");
  ASSERT_EQ(platform.makeDirectory(path("SUB").c_str()), DirectoryMade::Made);
  EXPECT_TRUE(platform.nameTaken(path("A.DAT").c_str()));
  EXPECT_TRUE(platform.nameTaken(path("SUB").c_str()));
  EXPECT_FALSE(platform.nameTaken(path("NONE").c_str()));
  EXPECT_TRUE(platform.isRealDirectory(path("SUB").c_str()));
  EXPECT_FALSE(platform.isRealDirectory(path("A.DAT").c_str()));
  EXPECT_FALSE(platform.isRealDirectory(path("NONE").c_str()));

  // The two spellings differ as text, so the answer has to come from the file they lead to.
  EXPECT_TRUE(platform.sameFile(path("A.DAT").c_str(), path("SUB\\..\\A.DAT").c_str()));
  EXPECT_TRUE(platform.sameFile(path("SUB").c_str(), path("sub").c_str())) << "names ignore case";
  // B.DAT has the same content as A.DAT, so equal bytes alone must not count as the same file.
  put("B.DAT", "a");
  EXPECT_FALSE(platform.sameFile(path("A.DAT").c_str(), path("B.DAT").c_str()));
  EXPECT_FALSE(platform.sameFile(path("A.DAT").c_str(), path("NONE").c_str()));
  // Not every file system has hard links; where the link cannot be made, this check is skipped.
  if (CreateHardLinkW((root_ / L"LINK.DAT").c_str(), (root_ / L"A.DAT").c_str(), nullptr)) {
    EXPECT_TRUE(platform.sameFile(path("A.DAT").c_str(), path("LINK.DAT").c_str()));
  }
  // Windows has no POSIX permission bits, so the test asks only that both calls report success.
  EXPECT_EQ(platform.copyFileMode(path("A.DAT").c_str(), path("B.DAT").c_str(), true), AttributeCopy::Copied);
  EXPECT_TRUE(platform.addExecuteBits(path("B.DAT").c_str(), 0111));
}

// The target gets a second name in the backup folder, and the staged file
// takes the target's name in one move; files that could not be replaced in
// place get no link, so the run takes the two renames for them.
TEST_F(Win32Files, LinksAndReplacesInOneStep) {
  put("A.DAT", "old");
  put("STAGED.DAT", "new");
  ASSERT_EQ(platform.makeDirectory(path("BACKUP").c_str()), DirectoryMade::Made);
  // The link must come before the replacement: it gives the old file a second name, which keeps
  // the old content reachable once A.DAT names the staged file.
  ASSERT_TRUE(platform.linkFile(path("A.DAT").c_str(), path("BACKUP\\A.DAT").c_str()));
  EXPECT_TRUE(platform.sameFile(path("A.DAT").c_str(), path("BACKUP\\A.DAT").c_str()));
  EXPECT_FALSE(platform.linkFile(path("A.DAT").c_str(), path("STAGED.DAT").c_str())) << "a taken name";
  EXPECT_EQ(contentOf("STAGED.DAT"), "new");
  ASSERT_TRUE(platform.replaceFile(path("STAGED.DAT").c_str(), path("A.DAT").c_str()));
  EXPECT_EQ(contentOf("A.DAT"), "new");
  EXPECT_EQ(contentOf("BACKUP\\A.DAT"), "old");
  // The replacement is a move, so the staged name is gone afterwards.
  EXPECT_FALSE(platform.nameTaken(path("STAGED.DAT").c_str()));

  EXPECT_FALSE(platform.linkFile(path("BACKUP").c_str(), path("B.DIR").c_str())) << "a directory";
  EXPECT_FALSE(platform.replaceFile(path("BACKUP").c_str(), path("A.DAT").c_str())) << "a directory";
  put("C.DAT", "c");
  EXPECT_FALSE(platform.replaceFile(path("C.DAT").c_str(), path("BACKUP").c_str())) << "over a directory";
  EXPECT_FALSE(platform.replaceFile(path("NONE.DAT").c_str(), path("C.DAT").c_str()));
  // C.DAT was the source of one refused replacement and the target of another, and must have
  // survived both.
  EXPECT_EQ(contentOf("C.DAT"), "c");
  ASSERT_TRUE(platform.setAttributes(path("C.DAT").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(platform.linkFile(path("C.DAT").c_str(), path("BACKUP\\C.DAT").c_str())) << "read-only";
  // A refused link must leave no name in the backup folder, where it would pass for a saved file.
  EXPECT_FALSE(platform.nameTaken(path("BACKUP\\C.DAT").c_str()));
}

// The lock belongs to its holder: another thread (as another process would)
// finds it busy, or waits for it, until it is let go.
TEST_F(Win32Files, DirectoryLocksKeepOutOthersUntilReleased) {
  ASSERT_EQ(platform.makeDirectory(path("APP").c_str()), DirectoryMade::Made);
  // A directory that does not exist gives -1, which the test keeps apart from kLockBusy, the
  // answer for a lock that someone else holds.
  EXPECT_EQ(platform.lockDirectory(path("NONE").c_str(), false), -1);
  const int lock = platform.lockDirectory(path("APP").c_str(), false);
  ASSERT_GE(lock, 0);
  int other = 0;
  // The join right behind the start makes sure that `other` is written before it is checked. The
  // path differs in case and ends in "\.", so the lock must go by the directory and not by its
  // spelling.
  std::thread([&] { other = platform.lockDirectory(path("app\\.").c_str(), false); }).join();
  EXPECT_EQ(other, Platform::kLockBusy) << "another spelling, the same directory";
  int waited = -1;
  std::thread waiter([&] {
    waited = platform.lockDirectory(path("APP").c_str(), true);
    // The thread that took the lock lets it go itself. If it kept the lock, the last lockDirectory
    // below would not get it.
    platform.unlockDirectory(waited);
  });
  // Gives the waiter time to reach its wait while the lock is still held. On a slow host it may
  // start later and find the lock free; the test then still passes, but without having waited.
  Sleep(100);
  platform.unlockDirectory(lock);
  waiter.join();
  EXPECT_GE(waited, 0);
  const int again = platform.lockDirectory(path("APP").c_str(), false);
  EXPECT_GE(again, 0);
  platform.unlockDirectory(again);
}

TEST(Win32Paths, DosPathsBecomeAbsoluteWidePaths) {
  wchar_t current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  const std::wstring here(current);
  struct Case {
    const char* dosPath;
    std::wstring expected;  // empty: refused
  };
  // Both separators come out as backslashes, and "." and ".." are resolved: in the third case "."
  // drops out and X is cancelled by the ".." behind it. A relative name is put behind the current
  // directory. The empty path and a byte that is not UTF-8 are refused.
  const Case cases[] = {
      {"C:\\APP\\A.TXT", L"C:\\APP\\A.TXT"},
      {"C:/APP/SUB\\A.TXT", L"C:\\APP\\SUB\\A.TXT"},
      {"C:\\APP\\.\\X\\..\\A.TXT", L"C:\\APP\\A.TXT"},
      {"A.TXT", here + L"\\A.TXT"},
      {"\\\\server\\share\\A.TXT", L"\\\\server\\share\\A.TXT"},
      {"", L""},
      {"C:\\\xFF", L""},
  };
  for (const Case& c : cases) {
    wchar_t out[1024];
    const bool mapped = widePathFromDos(c.dosPath, out, 1024);
    EXPECT_EQ(mapped, !c.expected.empty()) << c.dosPath;
    if (mapped) {
      EXPECT_EQ(std::wstring(out), c.expected) << c.dosPath;
    }
  }
  wchar_t out[1024];
  // The result itself takes seven wide characters with its zero, yet room for eight is refused: a
  // caller has to offer more room than the bare path needs.
  EXPECT_FALSE(widePathFromDos("C:\\APP", out, 8)) << "no room";
}

// Through the "\\?\" prefix Win32 takes 32,767 characters with the zero;
// a path is refused only beyond that, also when it grows by being made
// absolute.
TEST(Win32Paths, PathsUpToTheWin32LimitAreTaken) {
  // The buffer is larger than the Win32 limit, so a refusal below comes from the limit and not
  // from a lack of room.
  std::vector<wchar_t> out(40000);
  // 32,762 characters, 32,766 with the prefix.
  std::string deep = "C:";
  while (deep.size() < 32000) deep += "\\DIRECTORY";
  // Each "\DIRECTORY" adds 10 characters, so the loop stops at 32,002. The backslash makes 32,003,
  // and 759 times X fill up to 32,762.
  deep += '\\';
  deep.append(32762 - deep.size(), 'X');
  ASSERT_TRUE(widePathFromDos(deep.c_str(), out.data(), out.size())) << deep.size();
  // The four more characters are the prefix. With the zero this is exactly 32,767, so the single X
  // added next is one too many.
  EXPECT_EQ(std::wstring(out.data()).size(), deep.size() + 4);
  const std::string tooDeep = deep + "X";
  EXPECT_FALSE(widePathFromDos(tooDeep.c_str(), out.data(), out.size())) << tooDeep.size();
  // Relative: the current directory comes in front.
  const std::string relative(32767 - 8, 'A');
  // By itself this name would fit: 32,759 characters, 4 for the prefix and the zero make 32,764.
  // Only the current directory in front takes it past the limit, provided that it is longer than a
  // drive's root.
  EXPECT_FALSE(widePathFromDos(relative.c_str(), out.data(), out.size()));
  EXPECT_FALSE(widePathFromDos(std::string(kMaxPathLength + 1, 'A').c_str(), out.data(), out.size()));
}

TEST(Win32Paths, LongPathsGetTheExtendedPrefix) {
  std::string local = "C:";
  std::string unc = "\\\\s\\share";
  // The local path gets 2 + 25 * 10 = 252 characters and the network path 9 + 24 * 10 = 249. Both
  // are still below MAX_PATH (260), so the prefix must be added before that limit is reached;
  // Windows already refuses to create a directory from 248 characters on without it.
  for (int i = 0; i < 25; ++i) local += "\\DIRECTORY";
  for (int i = 0; i < 24; ++i) unc += "\\DIRECTORY";
  wchar_t out[1024];
  ASSERT_TRUE(widePathFromDos(local.c_str(), out, 1024));
  EXPECT_EQ(std::wstring(out).substr(0, 7), L"\\\\?\\C:\\");
  ASSERT_TRUE(widePathFromDos(unc.c_str(), out, 1024));
  // A network path does not simply get the prefix in front: its two leading backslashes give way
  // to "\\?\UNC\".
  EXPECT_EQ(std::wstring(out).substr(0, 16), L"\\\\?\\UNC\\s\\share\\");
}

// The current directory plus a relative path of up to 255 bytes passes
// MAX_PATH; every operation still works.
TEST_F(Win32Files, PathsPastMaxPathWork) {
  // The names below are relative, so the length that Windows has to handle is that of the root
  // directory plus their own.
  ASSERT_TRUE(SetCurrentDirectoryW(root_.c_str()));
  std::string relative;
  // Each round adds one level and creates it inside the level made before. 24 names of 9
  // characters and 23 separators make 239, and the file name brings the path to 245.
  for (int i = 0; i < 24; ++i) {
    if (i > 0) relative.push_back('\\');
    relative.append("LONGNAME");
    relative.push_back(static_cast<char>('A' + i % 26));
    ASSERT_EQ(platform.makeDirectory(relative.c_str()), DirectoryMade::Made) << relative.size();
  }
  const std::string file = relative + "\\A.TXT";
  ASSERT_LE(file.size(), kMaxPathLength);
  // Makes sure that the test tests something: in a very short root directory the full path would
  // stay within MAX_PATH.
  ASSERT_GT(root_.wstring().size() + 1 + file.size(), static_cast<size_t>(MAX_PATH));
  const int handle = platform.createExclusive(file.c_str());
  ASSERT_GE(handle, 0);
  EXPECT_EQ(platform.writeBytes(handle, "deep", 4), 4);
  // A packed DOS stamp: 44 years after 1980, month 3, day 15, and a zero time, so midnight on 15
  // March 2024.
  EXPECT_TRUE(platform.setFileTime(handle, (44u << 25) | (3u << 21) | (15u << 16)));
  platform.closeHandle(handle);
  uint8_t attributes = 0;
  EXPECT_TRUE(platform.getAttributes(file.c_str(), &attributes));
  EXPECT_TRUE(platform.setAttributes(file.c_str(), kAttributeReadOnly));
  // The read-only attribute has to go again before the file is deleted, since the layer refuses to
  // delete a read-only file.
  EXPECT_TRUE(platform.setAttributes(file.c_str(), 0));
  EXPECT_TRUE(platform.renameFile(file.c_str(), (relative + "\\B.TXT").c_str()));
  EXPECT_TRUE(platform.deleteFile((relative + "\\B.TXT").c_str()));
  // std::filesystem cannot remove what lies past MAX_PATH; the layer can.
  for (size_t end = relative.size(); end != std::string::npos; end = relative.rfind('\\', end - 1)) {
    EXPECT_TRUE(platform.removeDirectory(relative.substr(0, end).c_str())) << end;
    if (end == 0) break;
  }
  // Windows does not remove a directory that is a process's current one, so the test steps out of
  // it before TearDown.
  SetCurrentDirectoryW(root_.parent_path().c_str());
}

TEST_F(Win32Files, AttributesAreTheDosBits) {
  put("A.DAT", "a");
  ASSERT_EQ(platform.makeDirectory(path("SUB").c_str()), DirectoryMade::Made);
  // Starts with all bits set, so that a call that succeeds without storing anything is found out
  // by the masked comparison below.
  uint8_t attributes = 0xFF;
  ASSERT_TRUE(platform.getAttributes(path("SUB").c_str(), &attributes));
  EXPECT_TRUE(attributes & kAttributeDirectory);
  ASSERT_TRUE(platform.setAttributes(path("A.DAT").c_str(), kAttributeReadOnly));
  ASSERT_TRUE(platform.getAttributes(path("A.DAT").c_str(), &attributes));
  // Only these two bits are compared, because Windows may set others by itself, such as the
  // archive bit of a new file.
  EXPECT_EQ(attributes & (kAttributeReadOnly | kAttributeDirectory), kAttributeReadOnly);
  EXPECT_FALSE(platform.deleteFile(path("A.DAT").c_str())) << "a read-only file stays";
  ASSERT_TRUE(platform.setAttributes(path("A.DAT").c_str(), 0));
  EXPECT_TRUE(platform.deleteFile(path("A.DAT").c_str()));
  EXPECT_FALSE(platform.getAttributes(path("A.DAT").c_str(), &attributes));
}

// The DOS stamp is local time; read back through Windows it is the same.
TEST_F(Win32Files, TimeStampsAreTheDosDateAndTimeInLocalTime) {
  // The date packs years since 1980, month and day, the time hours, minutes and seconds in steps
  // of two: 15 March 2024, 13:45:30. An even number of seconds is needed for the stamp to come
  // back unchanged.
  const uint32_t date = ((2024 - 1980) << 9) | (3 << 5) | 15;
  const uint32_t time = (13 << 11) | (45 << 5) | (30 / 2);
  put("A.DAT", "a");
  const int handle = platform.createExclusive(path("B.DAT").c_str());
  ASSERT_GE(handle, 0);
  // One 32-bit value carries both, the date in the upper half and the time in the lower.
  ASSERT_TRUE(platform.setFileTime(handle, (date << 16) | time));
  platform.closeHandle(handle);
  // The stamp is read with Windows calls and not through the layer, so that an error made the same
  // way in both directions cannot cancel out.
  HANDLE file = CreateFileW((root_ / L"B.DAT").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME written, local;
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
  CloseHandle(file);
  // GetFileTime gives UTC, while a DOS stamp has no time zone, so the value is turned into local
  // time before it is split.
  FileTimeToLocalFileTime(&written, &local);
  WORD readDate = 0, readTime = 0;
  FileTimeToDosDateTime(&local, &readDate, &readTime);
  EXPECT_EQ(readDate, date);
  EXPECT_EQ(readTime, time);
}

TEST(Win32Environment, ValuesArriveAsUtf8AndTwoResultsLiveAtOnce) {
  Win32Platform platform(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false);
  SetEnvironmentVariableW(L"QL_TEST_ONE", L"C:\\Temp\\Gr\u00FC\u00DFe");
  SetEnvironmentVariableW(L"QL_TEST_TWO", L"D:\\T");
  // A null value removes the variable, should the test have inherited one of that name.
  SetEnvironmentVariableW(L"QL_TEST_UNSET", nullptr);
  const char* one = platform.environment("QL_TEST_ONE");
  // Both pointers are fetched before either is compared: if the second call reused the first one's
  // buffer, `one` would show the value of `two`.
  const char* two = platform.environment("QL_TEST_TWO");
  EXPECT_STREQ(one, "C:\\Temp\\Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_STREQ(two, "D:\\T");
  EXPECT_STREQ(platform.environment("QL_TEST_UNSET"), "");
  const std::string temp = platform.hostTempDirectory();
  EXPECT_FALSE(temp.empty());
  // The directory comes without a closing backslash.
  EXPECT_NE(temp.back(), '\\');
}

TEST(Win32Arguments, WideArgumentsBecomeDosPathsInUtf8) {
  // One UTF-16 unit needs at most three bytes in UTF-8, so 300 units and the zero always fit.
  char out[3 * 300 + 1];
  ASSERT_TRUE(Win32Platform::argumentFromWide(L"C:/Programme/M\u00FCller\\x", out, sizeof out));
  EXPECT_STREQ(out, "C:\\Programme\\M\xC3\xBCller\\x");
  ASSERT_TRUE(Win32Platform::argumentFromWide(L"", out, sizeof out));
  EXPECT_STREQ(out, "");
  const std::wstring longArgument(300, L'\u00E9');
  ASSERT_TRUE(Win32Platform::argumentFromWide(longArgument.c_str(), out, sizeof out));
  // Each of the 300 letters takes two bytes in UTF-8, which makes 600.
  EXPECT_EQ(std::strlen(out), 2u * 300) << "an argument arrives whole";
  EXPECT_FALSE(Win32Platform::argumentFromWide(L"toolong", out, 4));
}

TEST(Win32Arguments, OwnPathNamesThisProgram) {
  char own[kMaxPathLength + 1];
  Win32Platform::ownPathFromModule(own, sizeof own);
  const std::string path(own);
  // The program's file name has 18 characters; on a shorter path the subtraction below would wrap
  // around and substr would throw.
  ASSERT_GE(path.size(), 18u);
  EXPECT_EQ(path.substr(path.size() - 18), "ql_win32_tests.exe");
  Win32Platform platform(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false);
  // The path must not only look right: the layer has to be able to open the running program by it.
  const int handle = platform.openReadOnly(own);
  EXPECT_GE(handle, 0);
  platform.closeHandle(handle);
  // Room for four bytes cannot hold the path. The result must then be empty, not a cut path that
  // could name another file.
  Win32Platform::ownPathFromModule(own, 4);
  EXPECT_STREQ(own, "") << "a path that does not fit is no path";
}

TEST(Win32Text, ConsoleTextIsDecodedWithCutSequencesLeftForLater) {
  wchar_t out[16];
  size_t used = 0;
  // The return value counts wide characters and `used` counts bytes: the two-byte letter makes
  // three characters out of four bytes.
  EXPECT_EQ(wideTextFromBytes("a\xC3\xBC" "b", 4, out, 16, &used), 3u);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(std::wstring(out, 3), L"a\u00FCb");
  // E2 82 are the first two of the euro sign's three bytes. Only "ab" is consumed, so the caller
  // can hand in the rest again once the third byte has come.
  EXPECT_EQ(wideTextFromBytes("ab\xE2\x82", 4, out, 16, &used), 2u);
  EXPECT_EQ(used, 2u) << "the cut euro sign waits";
  // FF cannot occur anywhere in UTF-8, so waiting for more bytes would not help. It is replaced at
  // once, and the "a" behind it still comes through.
  EXPECT_EQ(wideTextFromBytes("\xFF" "a", 2, out, 16, &used), 2u);
  EXPECT_EQ(out[0], 0xFFFD) << "an invalid byte shows as the replacement character";
}

// Standard output in a file gets bytes, not UTF-16: Latin-1 intro letters as
// UTF-8, line breaks as CR LF, and both routes written through, so the file
// reads in the order a console shows.
TEST_F(Win32Files, RedirectedOutputIsBytesWithCrLf) {
  const std::wstring name = (root_ / L"OUT.TXT").wstring();
  HANDLE out = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  {
    // The block ends the platform's life before the handle it writes to is closed and the file is
    // read back.
    Win32Platform redirected(INVALID_HANDLE_VALUE, out, true);
    // As Latin-1 the byte FC is one letter and becomes C3 BC in the file. The Host text further
    // down already holds these two bytes and must not be converted again.
    redirected.writeOutput(OutputRoute::Shared, "Gr\xFC\xDF" "e", 5, TextCharset::Latin1);
    redirected.writeLineBreak(OutputRoute::Shared);
    redirected.writeOutput(OutputRoute::Fresh, "M\xC3\xBC", 3, TextCharset::Host);
    redirected.writeLineBreak(OutputRoute::Fresh);
  }
  CloseHandle(out);
  EXPECT_EQ(contentOf("OUT.TXT"), "Gr\xC3\xBC\xC3\x9F" "e\r\nM\xC3\xBC\r\n");
}

// A file or pipe as standard input gives its bytes as keys; at its end no
// key is waiting and a read gives Enter at once.
TEST_F(Win32Files, KeysFromAFileEndWithEnter) {
  put("KEYS.TXT", "yz");
  HANDLE in = CreateFileW((root_ / L"KEYS.TXT").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  {
    Win32Platform keyboard(in, INVALID_HANDLE_VALUE, false);
    EXPECT_TRUE(keyboard.keyWaiting());
    EXPECT_EQ(keyboard.readKey(), 'y');
    EXPECT_EQ(keyboard.readKey(), 'z');
    EXPECT_FALSE(keyboard.keyWaiting());
    // Asked twice, because the end of input has to last: every further read gives Enter instead of
    // blocking.
    EXPECT_EQ(keyboard.readKey(), '\r');
    EXPECT_EQ(keyboard.readKey(), '\r');
  }
  CloseHandle(in);
}

TEST(Win32Keyboard, KeysFromAPipeWaitUntilTheyComeAndEndWithTheWriter) {
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  ASSERT_TRUE(CreatePipe(&reading, &writing, nullptr, 0));
  Win32Platform keyboard(reading, INVALID_HANDLE_VALUE, false);
  EXPECT_FALSE(keyboard.keyWaiting()) << "an open, empty pipe has no key yet";
  DWORD written = 0;
  // One byte fits into the pipe's buffer, so the write returns although nobody is reading yet.
  WriteFile(writing, "k", 1, &written, nullptr);
  EXPECT_TRUE(keyboard.keyWaiting());
  EXPECT_EQ(keyboard.readKey(), 'k');
  // With its only writer gone the pipe is at its end. It is as empty as at the start, but a read
  // now gives Enter instead of waiting for a key.
  CloseHandle(writing);
  EXPECT_FALSE(keyboard.keyWaiting());
  EXPECT_EQ(keyboard.readKey(), '\r');
  CloseHandle(reading);
}

TEST(Win32Keyboard, APauseLastsOneToTwoTimerTicks) {
  Win32Platform platform(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) platform.pauseTick();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Five pauses of 55 to 110 ms, with room for a coarse host clock.
  EXPECT_GE(elapsed.count(), 5 * 40);
  EXPECT_LE(elapsed.count(), 5 * 250);
}

TEST(Win32Interrupts, ControlEventsSetThePendingInterrupt) {
  struct Case {
    DWORD event;
    bool taken;
    int signal;
  };
  // Ctrl+C and Ctrl+Break give one number, while closing the console, logging off and shutting
  // down give another. Event 99 is none of them: it must be reported as not taken and leave
  // nothing pending.
  const Case cases[] = {
      {CTRL_C_EVENT, true, 2},      {CTRL_BREAK_EVENT, true, 2},    {CTRL_CLOSE_EVENT, true, 1},
      {CTRL_LOGOFF_EVENT, true, 1}, {CTRL_SHUTDOWN_EVENT, true, 1}, {99, false, 0},
  };
  Win32Platform platform(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false);
  for (const Case& c : cases) {
    // The pending interrupt belongs to the class and not to one object, so each case has to start
    // by clearing what the case before it left.
    Win32Platform::clearInterrupt();
    EXPECT_EQ(Win32Platform::noteControlEvent(c.event), c.taken) << c.event;
    EXPECT_EQ(platform.pendingInterrupt(), c.signal) << c.event;
  }
  // Without this the last event could stay pending for the tests that follow, where it would cut a
  // wait for a key short.
  Win32Platform::clearInterrupt();
}

// An interrupt ends a wait for a key like the end of input.
TEST(Win32Interrupts, AnInterruptEndsTheWaitForAKey) {
  HANDLE reading = nullptr;
  HANDLE writing = nullptr;
  ASSERT_TRUE(CreatePipe(&reading, &writing, nullptr, 0));
  Win32Platform keyboard(reading, INVALID_HANDLE_VALUE, false);
  // The pipe is empty and its writer is still open, so nothing but the interrupt can end the read.
  // It is noted beforehand, which lets the test do without a second thread.
  Win32Platform::noteControlEvent(CTRL_C_EVENT);
  EXPECT_EQ(keyboard.readKey(), '\r');
  Win32Platform::clearInterrupt();
  CloseHandle(writing);
  CloseHandle(reading);
}

}  // namespace
}  // namespace ql
