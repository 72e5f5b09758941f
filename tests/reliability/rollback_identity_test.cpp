// The rollback puts back what the apply pass moved, record by record, even
// when it cannot reach every root: a record it reaches is never taken for
// another one. Two roots, A.TXT in the first, B.TXT in the second whose
// backup folder SAVED holds a stale B.TXT from an earlier run. The apply
// pass fails to delete the stale copy, and the rollback's first seek into
// the container fails, so the first root is out of its reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The number (from 1) of the first operation of kind `operation` at or
// after number `from` whose path ends with `tail`; 0 when there is none.
int findOperation(const std::vector<FileOperationRecord>& operations, FileOperation operation,
                  const std::string& tail, int from = 1) {
  for (int n = from; n <= static_cast<int>(operations.size()); ++n) {
    const FileOperationRecord& record = operations[n - 1];
    if (record.operation == operation && endsWith(slashed(record.path), tail)) return n;
  }
  return 0;
}

class RollbackIdentity : public ::testing::Test {
 protected:
  RollbackIdentity() {
    patch_ = reliability::twoRootPatch(dir_.path(), "Two roots");
  }

  // A fresh tree, and a run with operations `first` and `second` failing.
  int runWith(ScriptedPlatform& host, int first, int second) {
    fs::remove_all(app());
    fs::remove_all(dir_ / "TMP");
    fs::create_directories(dir_ / "TMP");
    testsupport::writeFile(app() / "A.TXT", version("A.TXT", 1));
    testsupport::writeFile(app() / "B.TXT", version("B.TXT", 1));
    testsupport::writeFile(app() / "SAVED/B.TXT", "a stale copy from an earlier run");
    host.setEnvironment("TMP", (dir_ / "TMP").string());
    host.failOperation(first);
    host.failSecondOperation(second);
    return reliability::runInProcess(host, patch_, app());
  }

  std::string content(const std::string& relative) const {
    if (!fs::is_regular_file(app() / relative)) return "(missing)";
    const testsupport::Bytes bytes = testsupport::readFile(app() / relative);
    return std::string(bytes.begin(), bytes.end());
  }

  fs::path app() const { return dir_ / "APP"; }

  testsupport::ScratchDir dir_;
  fs::path patch_;
};

TEST_F(RollbackIdentity, UnreachableRootIsLeftAloneAndNoOtherFileIsTakenForIt) {
  ScriptedPlatform clean;
  ASSERT_EQ(runWith(clean, 0, 0), 0) << clean.output();
  const int staleDelete = findOperation(clean.fileOperations(), FileOperation::Delete,
                                        "APP/SAVED/B.TXT");
  ASSERT_NE(staleDelete, 0);

  ScriptedPlatform once;
  ASSERT_EQ(runWith(once, staleDelete, 0), msg::BackupAccessDenied) << once.output();
  // The rollback's first step is the seek to the first root's body.
  const int rollbackSeek =
      findOperation(once.fileOperations(), FileOperation::Seek, "", staleDelete);
  ASSERT_NE(rollbackSeek, 0);
  const std::string sought = slashed(once.fileOperations()[rollbackSeek - 1].path);
  ASSERT_EQ(sought.find(slashed((dir_ / "TMP").string())), 0u)
      << "not a seek in the container: " << sought;
  EXPECT_EQ(content("A.TXT"), version("A.TXT", 1)) << "one fault: everything is put back";

  ScriptedPlatform twice;
  EXPECT_EQ(runWith(twice, staleDelete, rollbackSeek), msg::BackupAccessDenied) << twice.output();
  // B.TXT was never replaced; it stays the user's own, and the stale copy
  // stays where it was.
  EXPECT_EQ(content("B.TXT"), version("B.TXT", 1));
  EXPECT_EQ(content("SAVED/B.TXT"), "a stale copy from an earlier run");
  // A.TXT could not be put back, and is whole: new in place, old backed up.
  EXPECT_EQ(content("A.TXT"), version("A.TXT", 2));
  EXPECT_EQ(content("BACKUP/A.TXT"), version("A.TXT", 1));
  // The user learns that the rollback did not get through.
  std::string printed;
  for (char c : twice.output()) printed += c == '\n' ? ' ' : c;
  const size_t denied = printed.find("access denied when attempting to replace a backup");
  const size_t internal = printed.find("Internal file handling error!");
  EXPECT_NE(denied, std::string::npos) << printed;
  EXPECT_NE(internal, std::string::npos) << printed;
  EXPECT_LT(denied, internal) << printed;
}

// The staged A.TXT cannot be renamed into place after A.TXT went to the
// backup folder, and the rollback cannot reach the first root: the apply
// pass itself has already put A.TXT back, so it is never left missing.
// That takes two renames, as on a file system without hard links; with
// them the staged file replaces A.TXT in one step.
TEST_F(RollbackIdentity, RecordThatFailsHalfwayIsPutBackByTheApplyPass) {
  ScriptedPlatform clean;
  clean.withoutHardLinks();
  ASSERT_EQ(runWith(clean, 0, 0), 0) << clean.output();
  int placing = 0;
  for (int n = 1; n <= static_cast<int>(clean.fileOperations().size()) && placing == 0; ++n) {
    const FileOperationRecord& record = clean.fileOperations()[n - 1];
    const std::string path = slashed(record.path);
    const bool fromStaging = path.find("PATCH0.TMP/A.TXT > ") != std::string::npos;
    if (record.operation == FileOperation::Rename && fromStaging) placing = n;
  }
  ASSERT_NE(placing, 0);
  ScriptedPlatform once;
  once.withoutHardLinks();
  ASSERT_EQ(runWith(once, placing, 0), msg::InternalFileError) << once.output();
  const int rollbackSeek = findOperation(once.fileOperations(), FileOperation::Seek, "", placing);
  ASSERT_NE(rollbackSeek, 0);

  ScriptedPlatform twice;
  twice.withoutHardLinks();
  EXPECT_EQ(runWith(twice, placing, rollbackSeek), msg::InternalFileError) << twice.output();
  EXPECT_EQ(content("A.TXT"), version("A.TXT", 1));
  EXPECT_EQ(content("B.TXT"), version("B.TXT", 1));
}

}  // namespace
}  // namespace ql
