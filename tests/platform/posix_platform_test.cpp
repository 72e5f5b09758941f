// The POSIX host layer: path mapping, the file services' refusals, the
// attributes, the keyboard at the end of input, the Shared route written
// through and the program's own path.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/posix_platform.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;

// Tests build host paths, while the platform calls take DOS ones, so "/tmp/d/FILE" is handed over
// as "\tmp\d\FILE" and each call goes through the path mapping too.
std::string dos(const fs::path& path) { return testsupport::backslashed(path.string()); }

// A call that would block for good ends the test binary instead: the
// default action of SIGALRM.
class HangGuard {
 public:
  // A process has a single alarm, so guards must not be nested: a second one would restart the 20
  // seconds, and its end would cancel the first.
  HangGuard() { alarm(20); }
  ~HangGuard() { alarm(0); }
};

// Masks off the file type, so a regular file's 0100644 compares as plain 0644. If stat fails, the
// zeroed status makes the answer 0 besides the reported failure.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(PosixPaths, DosPathsMapOntoTheHost) {
  struct Case {
    const char* dosPath;
    const char* hostPath;
  };
  // A letter and colon are dropped whether or not a separator follows, so "C:APP" turns into a
  // relative path. A digit is no drive, hence "1:X" stays whole. Letter case is kept, and an empty
  // path is a success, not a refusal.
  const Case cases[] = {
      {"C:\\APP", "/APP"},  {"C:APP", "APP"},     {"c:\\x\\y", "/x/y"},
      {"\\A\\B", "/A/B"},   {"A/B\\C", "A/B/C"},  {"1:X", "1:X"},
      {"App.Txt", "App.Txt"}, {"", ""},
  };
  for (const Case& c : cases) {
    char out[kMaxPathLength + 1];
    ASSERT_TRUE(hostPathFromDos(c.dosPath, out, sizeof out)) << c.dosPath;
    EXPECT_STREQ(out, c.hostPath) << c.dosPath;
  }
}

TEST(PosixPaths, PathsThatDoNotFitAreRefused) {
  char out[kMaxPathLength + 1];
  // With its terminating NUL this fills the buffer to the last byte; one more character has to be
  // refused rather than cut off.
  const std::string longest(kMaxPathLength, 'a');
  EXPECT_TRUE(hostPathFromDos(longest.c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), longest);
  EXPECT_FALSE(hostPathFromDos((longest + "a").c_str(), out, sizeof out));
  // What has to fit is the result, not the argument: "C:\AB" has five characters but maps to
  // "/AB", three and a NUL. "ABCD" loses nothing and would need five bytes.
  char small[4];
  EXPECT_TRUE(hostPathFromDos("C:\\AB", small, sizeof small));
  EXPECT_FALSE(hostPathFromDos("ABCD", small, sizeof small));
}

TEST(PosixPaths, ArgumentsGetBackslashes) {
  struct Case {
    const char* argument;
    const char* dosForm;
  };
  const Case cases[] = {{"/home/me/app", "\\home\\me\\app"}, {"a\\b/c", "a\\b\\c"}, {"", ""}};
  for (const Case& c : cases) {
    std::string text = c.argument;
    // The rewrite happens in place, which works because one separator replaces another and the
    // length stays the same.
    PosixPlatform::toDosSeparators(text.data());
    EXPECT_EQ(text, c.dosForm);
  }
}

TEST(PosixPaths, OwnPathIsArgumentZeroOnlyWhenItOpensThisProgram) {
  // On Linux this link names the running binary, which gives an answer to compare with that does
  // not depend on how the test was started.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char out[kMaxPathLength + 1];
  PosixPlatform::ownPathFromArgument(self.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), dos(self));
  // Started through PATH, or by a name that is some other file: the host's
  // path of the running program.
  for (const char* other : {"qlpatch-not-here", "/bin/sh"}) {
    PosixPlatform::ownPathFromArgument(other, out, sizeof out);
    EXPECT_EQ(std::string(out), dos(self)) << other;
  }
}

// A path that does not fit would name another file: no path at all instead.
TEST(PosixPaths, OwnPathThatDoesNotFitIsEmpty) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char out[8];
  // Both sources of the path are tried: the argument itself, which does open this program, and the
  // host's own answer when the argument opens nothing.
  for (const char* argument : {self.c_str(), "qlpatch-not-here"}) {
    // Filled without any NUL, so a buffer that the call left untouched cannot pass for an empty
    // string.
    std::memset(out, 'x', sizeof out);
    PosixPlatform::ownPathFromArgument(argument, out, sizeof out);
    EXPECT_STREQ(out, "") << argument;
  }
}

class PosixFilesTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dos(scratch / name); }

  // Members are destroyed in reverse order, so the platform object goes before the directory
  // object it worked in.
  testsupport::ScratchDir scratch;
  PosixPlatform host;
};

TEST_F(PosixFilesTest, OpenReadOnlyTakesOnlyRegularFiles) {
  writeFile(scratch / "FILE", "f");
  fs::create_directory(scratch / "DIR");
  ASSERT_EQ(mkfifo((scratch / "FIFO").c_str(), 0600), 0);
  // A relative target is resolved from the link's own directory, so this reaches the FILE beside
  // it and not one in the working directory.
  fs::create_symlink("FILE", scratch / "LINK");

  const int file = host.openReadOnly(at("FILE").c_str());
  EXPECT_GE(file, 0);
  char byte = 0;
  EXPECT_EQ(host.readBytes(file, &byte, 1), 1) << "the handle blocks again after the open";
  // The handle really is read-only: a write through it fails instead of changing the file.
  EXPECT_EQ(host.writeBytes(file, "x", 1), -1);
  host.closeHandle(file);

  const int link = host.openReadOnly(at("LINK").c_str());
  EXPECT_GE(link, 0);
  host.closeHandle(link);

  EXPECT_EQ(host.openReadOnly(at("DIR").c_str()), -1);
  const HangGuard guard;  // a FIFO without writer blocks a plain open
  EXPECT_EQ(host.openReadOnly(at("FIFO").c_str()), -1);
  EXPECT_EQ(host.openReadOnly(at("MISSING").c_str()), -1);
}

TEST_F(PosixFilesTest, CreateExclusiveRefusesEveryExistingName) {
  writeFile(scratch / "FILE", "keep");
  fs::create_directory(scratch / "DIR");
  // TARGET does not exist, so a create that followed the link would succeed and make it. The name
  // counts as taken although it leads nowhere.
  fs::create_symlink("TARGET", scratch / "DANGLING");
  for (const char* name : {"FILE", "DIR", "DANGLING"}) {
    EXPECT_EQ(host.createExclusive(at(name).c_str()), -1) << name;
  }
  EXPECT_FALSE(fs::exists(scratch / "TARGET")) << "the symlink was not followed";
  EXPECT_EQ(testsupport::readFile(scratch / "FILE").size(), 4u);

  const int handle = host.createExclusive(at("NEW").c_str());
  ASSERT_GE(handle, 0);
  EXPECT_EQ(host.writeBytes(handle, "ab", 2), 2);
  // The write left the position at 2, so without this seek the read would find the end of the
  // file. Reading back also shows that the new handle serves both directions.
  EXPECT_TRUE(host.seekTo(handle, 0));
  char buffer[2];
  EXPECT_EQ(host.readBytes(handle, buffer, 2), 2);
  EXPECT_FALSE(host.seekTo(handle, -1));
  host.closeHandle(handle);
}

TEST_F(PosixFilesTest, RenameRefusesAnExistingDestination) {
  writeFile(scratch / "A", "a");
  writeFile(scratch / "B", "b");
  // A plain POSIX rename silently replaces an existing file, so the refusal has to come from the
  // platform layer. Both files must survive it with their names and contents.
  EXPECT_FALSE(host.renameFile(at("A").c_str(), at("B").c_str()));
  EXPECT_TRUE(fs::exists(scratch / "A"));
  EXPECT_EQ(testsupport::readFile(scratch / "B").at(0), 'b');
  EXPECT_TRUE(host.renameFile(at("A").c_str(), at("C").c_str()));
  EXPECT_FALSE(fs::exists(scratch / "A"));
  EXPECT_TRUE(fs::exists(scratch / "C"));
}

TEST_F(PosixFilesTest, ReadOnlyMeansNoWriteBitAtAll) {
  struct Case {
    mode_t mode;
    uint8_t attributes;
  };
  // Any write bit counts, not just the owner's: 0460 and 0442 deny the owner but let the group or
  // others write, so neither is read-only.
  const Case cases[] = {
      {0444, kAttributeReadOnly}, {0400, kAttributeReadOnly}, {0000, kAttributeReadOnly},
      {0644, 0},                  {0200, 0},                  {0460, 0},
      {0442, 0},
  };
  writeFile(scratch / "F", "f");
  for (const Case& c : cases) {
    ASSERT_EQ(chmod((scratch / "F").c_str(), c.mode), 0);
    // Starts as a value that no case expects, so a call that succeeds without storing anything is
    // noticed.
    uint8_t attributes = 0xFF;
    ASSERT_TRUE(host.getAttributes(at("F").c_str(), &attributes));
    EXPECT_EQ(attributes, c.attributes) << std::oct << c.mode;
  }
  fs::create_directory(scratch / "DIR");
  uint8_t attributes = 0;
  ASSERT_TRUE(host.getAttributes(at("DIR").c_str(), &attributes));
  EXPECT_EQ(attributes & kAttributeDirectory, kAttributeDirectory);
  EXPECT_FALSE(host.getAttributes(at("MISSING").c_str(), &attributes));
}

TEST_F(PosixFilesTest, SettingAttributesToZeroGivesTheOwnerWriteBack) {
  writeFile(scratch / "F", "f");
  ASSERT_EQ(chmod((scratch / "F").c_str(), 0444), 0);
  ASSERT_TRUE(host.setAttributes(at("F").c_str(), 0));
  // Only the owner's bit is added, 0444 | 0200 = 0644; group and others do not gain write access.
  // Setting read-only afterwards takes the mode back to 0444.
  EXPECT_EQ(modeOf(scratch / "F"), mode_t{0644});
  ASSERT_TRUE(host.setAttributes(at("F").c_str(), kAttributeReadOnly));
  EXPECT_EQ(modeOf(scratch / "F"), mode_t{0444});
  EXPECT_FALSE(host.setAttributes(at("MISSING").c_str(), 0));
}

TEST_F(PosixFilesTest, DeleteNeverRemovesADirectory) {
  fs::create_directory(scratch / "DIR");
  // The directory is empty, so a delete that falls back to rmdir, as the C library's remove()
  // does, would succeed here.
  EXPECT_FALSE(host.deleteFile(at("DIR").c_str()));
  EXPECT_TRUE(fs::is_directory(scratch / "DIR"));
}

// Puts a pipe in place of a standard descriptor for the life of the object.
class PipedDescriptor {
 public:
  // Standard input gets the pipe's read end, any other descriptor the write end. Once the original
  // number is closed, the standard descriptor is the sole holder of that end, and the test keeps
  // the opposite one. The copy in saved_ is what the destructor puts back.
  explicit PipedDescriptor(int descriptor) : descriptor_(descriptor) {
    saved_ = dup(descriptor);
    EXPECT_EQ(pipe(ends_), 0);
    const int end = descriptor == STDIN_FILENO ? ends_[0] : ends_[1];
    dup2(end, descriptor);
    close(end);
  }
  ~PipedDescriptor() {
    dup2(saved_, descriptor_);
    close(saved_);
    closeOther();
  }
  // The end that the test itself uses.
  int other() const { return descriptor_ == STDIN_FILENO ? ends_[1] : ends_[0]; }
  // May be called early to signal the end of input. Storing -1 keeps the destructor from closing
  // the same number again, which by then could belong to another file.
  void closeOther() {
    if (other() >= 0) close(other());
    ends_[descriptor_ == STDIN_FILENO ? 1 : 0] = -1;
  }

 private:
  int descriptor_;
  int saved_;
  int ends_[2] = {-1, -1};
};

// Reads what can be read now, without waiting.
std::string drain(int descriptor) {
  // Non-blocking mode makes read() fail on an empty pipe instead of waiting, and that ends the
  // loop just as the end of input does. The flag stays set on the descriptor afterwards.
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(descriptor, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(PosixKeyboard, InputBytesAreKeysAndItsEndNeverHangs) {
  const HangGuard guard;
  PipedDescriptor input(STDIN_FILENO);
  ASSERT_EQ(write(input.other(), "yn", 2), 2);
  // Built after the pipe is in place and destroyed before standard input is restored, so the
  // platform object sees nothing but the pipe.
  PosixPlatform host;
  EXPECT_TRUE(host.keyWaiting());
  EXPECT_FALSE(host.inputEnded());
  EXPECT_EQ(host.readKey(), 'y');
  EXPECT_EQ(host.readKey(), 'n');
  EXPECT_FALSE(host.keyWaiting());
  EXPECT_FALSE(host.inputEnded()) << "an open, empty pipe may still bring keys";
  ASSERT_EQ(write(input.other(), "k", 1), 1);
  // This closes the only write end, so once 'k' is consumed a read reports the end rather than
  // waiting for more.
  input.closeOther();
  EXPECT_FALSE(host.inputEnded()) << "a key read before the end is still to be taken";
  EXPECT_EQ(host.readKey(), 'k');
  EXPECT_TRUE(host.inputEnded());
  EXPECT_FALSE(host.keyWaiting());
  // Past the end, each call answers Enter at once, so a prompt that waits for a key gets one
  // instead of blocking.
  EXPECT_EQ(host.readKey(), '\r');
  EXPECT_EQ(host.readKey(), '\r');
}

// On a terminal, a key counts as soon as it is typed, is not echoed, and
// Enter arrives as a carriage return; the terminal gets its settings back.
TEST(PosixKeyboard, TerminalGivesSingleKeysWithoutEcho) {
  const HangGuard guard;
  int master = -1;
  int slave = -1;
  // The test plays the user at the master side, while the slave takes the place of standard input
  // and is the terminal that the platform sees.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios before {};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const int savedInput = dup(STDIN_FILENO);
  dup2(slave, STDIN_FILENO);

  bool waiting = false;
  uint8_t first = 0, second = 0;
  struct termios during {};
  {
    // The inner block limits the object's life: "during" is taken while it exists and after
    // keyWaiting() has run, "after" once its destructor has had the chance to restore the
    // terminal.
    PosixPlatform host;
    EXPECT_FALSE(host.keyWaiting());
    tcgetattr(slave, &during);
    EXPECT_EQ(write(master, "y\r", 2), 2);  // no line end needed after "y"
    // Typed bytes may take a moment to reach the slave side, so this polls for about a second at
    // least, but not for ever.
    for (int i = 0; i < 1000 && !waiting; ++i) {
      waiting = host.keyWaiting();
      if (!waiting) usleep(1000);
    }
    first = host.readKey();
    second = host.readKey();
  }
  struct termios after {};
  tcgetattr(slave, &after);
  // Echo would come back on the master side, the same place where a real terminal would display
  // it.
  std::string echoed = drain(master);

  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
  close(slave);
  close(master);

  EXPECT_TRUE(waiting);
  EXPECT_EQ(first, 'y');
  EXPECT_EQ(second, '\r');
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(echoed, "") << "keys are not echoed";
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // Input flags are compared as well, because the translation of carriage return to newline is set
  // there and not among the local flags.
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// Redirected output must read as a terminal shows it, and a prompt must be
// out before the program waits for a key.
TEST(PosixOutput, SharedRouteIsWrittenThroughWhenNotATerminal) {
  // Collected first and checked once standard output is back, so that a
  // failure report does not land in the pipe.
  std::string afterShared, afterFresh, afterLong, atFlush;
  {
    PipedDescriptor output(STDOUT_FILENO);
    PosixPlatform host;
    // No line break follows, so text held back until the end of a line would be missing from the
    // drain below.
    host.writeOutput(OutputRoute::Shared, "early", 5, TextCharset::Host);
    afterShared = drain(output.other());
    host.writeOutput(OutputRoute::Fresh, "fresh", 5, TextCharset::Host);
    host.writeLineBreak(OutputRoute::Fresh);
    afterFresh = drain(output.other());
    // Every piece is drained before the next is written, and each is far smaller than a pipe
    // holds, so writing cannot block although nobody reads at the same time.
    const std::string rest(300, 's');
    host.writeOutput(OutputRoute::Shared, rest.data(), rest.size(), TextCharset::Host);
    host.writeLineBreak(OutputRoute::Shared);
    afterLong = drain(output.other());
    host.flushOutput();
    atFlush = drain(output.other());
  }
  EXPECT_EQ(afterShared, "early");
  EXPECT_EQ(afterFresh, "fresh\n");
  EXPECT_EQ(afterLong, std::string(300, 's') + "\n");
  EXPECT_EQ(atFlush, "") << "nothing was held back";
}

// Long names, shown with "/" in messages.
TEST(PosixHost, TakesLongNames) {
  PosixPlatform host;
  EXPECT_EQ(host.hostKind(), HostKind::PosixNames);
}

}  // namespace
}  // namespace ql
