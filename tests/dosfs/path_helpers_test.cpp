// makeDirectoriesAlong, removeEmptyDirectoriesUp and intToDecimal.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dosfs/file_pool.h"
#include "dosfs/path_helpers.h"
#include "support/scripted_platform.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;

// Records the directory calls instead of making them, so that the exact
// paths handed to the file layer can be checked, also at the drive's root.
class RecordingPlatform : public ScriptedPlatform {
 public:
  DirectoryMade makeDirectory(const char* path) override {
    made.push_back(path);
    return DirectoryMade::Refused;
  }
  bool removeDirectory(const char* path) override {
    removed.push_back(path);
    return false;
  }
  std::vector<std::string> made;
  std::vector<std::string> removed;
};

using Paths = std::vector<std::string>;

// One input path and the exact directory calls it must lead to, first call first.
struct WalkCase {
  const char* path;
  Paths calls;
};

enum class Walk { Make, Remove };

// Runs the walk over each case's path on a recording host: its calls must
// be the case's, and the other kind of call is never made.
template <size_t N>
void checkWalks(Walk walk, const WalkCase (&cases)[N]) {
  for (const WalkCase& c : cases) {
    RecordingPlatform host;
    FilePool pool(host);
    if (walk == Walk::Make) {
      makeDirectoriesAlong(pool, c.path);
    } else {
      removeEmptyDirectoriesUp(pool, c.path);
    }
    EXPECT_EQ(walk == Walk::Make ? host.made : host.removed, c.calls) << c.path;
    EXPECT_TRUE((walk == Walk::Make ? host.removed : host.made).empty()) << c.path;
  }
}

TEST(PathHelpers, MakeDirectoriesAlongMakesEveryDirectoryButNotTheFile) {
  const WalkCase cases[] = {
      {"", {}},
      {"F.DAT", {}},
      {"A\\B\\C.TXT", {"A", "A/B"}},
      {"C:\\APP\\SUB\\F.DAT", {"C:", "C:/APP", "C:/APP/SUB"}},
      {"\\APP\\SUB\\F.DAT", {"/APP", "/APP/SUB"}},
      {"A/B\\C", {"A", "A/B"}},
      {"A\\B\\", {"A", "A/B"}},
  };
  checkWalks(Walk::Make, cases);
}

TEST(PathHelpers, RemoveEmptyDirectoriesUpTriesEveryAncestor) {
  const WalkCase cases[] = {
      {"", {}},
      {"F.DAT", {}},
      {"C:F.DAT", {}},
      {"A\\B\\C.TXT", {"A\\B", "A"}},
      {"A/B/C.TXT", {"A\\B", "A"}},
      {"\\A\\B\\C.TXT", {"\\A\\B", "\\A"}},  // at the root, not below the current directory
      {"C:\\APP\\PATCH0.TMP\\SUB\\F.DAT",
       {"C:\\APP\\PATCH0.TMP\\SUB", "C:\\APP\\PATCH0.TMP", "C:\\APP", "C:"}},
  };
  checkWalks(Walk::Remove, cases);
}

TEST(PathHelpers, CutPathMakesAndRemovesNothing) {
  // The text is kCapacity + 51 characters long, but its separator lies 50 before the limit. The
  // directory part alone would fit, and still neither walk may act on it.
  DosString cut(std::string(DosString::kCapacity - 50, 'D') + "\\" + std::string(100, 'F'));
  ASSERT_TRUE(cut.wasCut());
  RecordingPlatform host;
  FilePool pool(host);
  makeDirectoriesAlong(pool, cut);
  removeEmptyDirectoriesUp(pool, cut);
  EXPECT_TRUE(host.made.empty());
  EXPECT_TRUE(host.removed.empty());
}

// On real directories, with absolute paths in DOS form. A marker file keeps
// the scratch directory itself from being removed as an empty ancestor.
class PathHelpersDiskTest : public ::testing::Test {
 protected:
  PathHelpersDiskTest() {
    pool.resetPool();
    writeFile(scratch / "MARKER", "m");
  }

  DosString dos(const std::string& relative) const {
    return DosString(testsupport::backslashed(scratch.path().string() + "\\" + relative));
  }

  testsupport::ScratchDir scratch;
  // Declared before pool, which is built from it and destroyed first.
  ScriptedPlatform host;
  FilePool pool{host};
};

// The second round meets the directories of the first and must leave the same result.
TEST_F(PathHelpersDiskTest, MakeDirectoriesAlongIsRepeatable) {
  for (int run = 0; run < 2; ++run) {
    makeDirectoriesAlong(pool, dos("A\\B\\C.TXT"));
    EXPECT_TRUE(fs::is_directory(scratch / "A" / "B"));
    EXPECT_FALSE(fs::exists(scratch / "A" / "B" / "C.TXT"));
    EXPECT_TRUE(fs::is_empty(scratch / "A" / "B"));
  }
}

// OTHER first keeps A alive after B goes. With OTHER deleted, the same call takes B and then A,
// and stops at the scratch directory because of MARKER.
TEST_F(PathHelpersDiskTest, RemovesExactlyTheChainLeftEmpty) {
  fs::create_directories(scratch / "A" / "B");
  writeFile(scratch / "A" / "OTHER", "o");
  removeEmptyDirectoriesUp(pool, dos("A\\B\\C.TXT"));
  EXPECT_FALSE(fs::exists(scratch / "A" / "B"));
  EXPECT_TRUE(fs::exists(scratch / "A" / "OTHER"));

  fs::remove(scratch / "A" / "OTHER");
  fs::create_directories(scratch / "A" / "B");
  removeEmptyDirectoriesUp(pool, dos("A\\B\\C.TXT"));
  EXPECT_FALSE(fs::exists(scratch / "A"));
  EXPECT_TRUE(fs::exists(scratch / "MARKER"));
}

TEST_F(PathHelpersDiskTest, TheFileItselfIsNotTouched) {
  writeFile(scratch / "A" / "C.TXT", "c");
  removeEmptyDirectoriesUp(pool, dos("A\\C.TXT"));
  EXPECT_TRUE(fs::exists(scratch / "A" / "C.TXT"));
}

// The walk below a top directory stops there however the top is spelt: a
// separator at its end (as a reduced path has) does not let it through.
TEST(PathHelpers, WalkBelowATopNeverRemovesTheTopOrAbove) {
  struct Case {
    const char* path;
    const char* top;
    Paths expected;
  };
  // Expected paths have '\' even where the input has '/', but a doubled separator stays doubled.
  // An empty top lets a relative path be walked to its first component.
  const Case cases[] = {
      {"C:\\APP\\PATCH0.TMP\\SUB\\F.DAT", "C:\\APP", {"C:\\APP\\PATCH0.TMP\\SUB", "C:\\APP\\PATCH0.TMP"}},
      {"C:\\APP\\\\PATCH0.TMP\\F.DAT", "C:\\APP\\", {"C:\\APP\\\\PATCH0.TMP"}},
      {".\\PATCH1.TMP\\F.DAT", ".", {".\\PATCH1.TMP"}},
      {"/E1/E2/E3\\PATCH0.TMP\\F.DAT", "/E1/E2/E3", {"\\E1\\E2\\E3\\PATCH0.TMP"}},
      {"PATCH0.TMP\\F.DAT", "", {"PATCH0.TMP"}},
  };
  for (const Case& c : cases) {
    RecordingPlatform platform;
    FilePool pool(platform);
    removeEmptyDirectoriesBelow(pool, DosString(c.path), DosString(c.top));
    EXPECT_EQ(platform.removed, c.expected) << c.path;
  }
}

TEST(PathHelpers, IntToDecimal) {
  struct Case {
    int32_t value;
    const char* text;
  };
  // The zeros in 10 and 10000 must not be dropped, and INT32_MIN has no positive counterpart in 32
  // bits, so plain negation cannot handle it.
  const Case cases[] = {
      {0, "0"},           {7, "7"},
      {10, "10"},         {10000, "10000"},
      {-5, "-5"},         {-10, "-10"},
      {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(intToDecimal(c.value).view()), c.text) << c.value;
  }
}

}  // namespace
}  // namespace ql
