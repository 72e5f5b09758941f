// Temporary files of a run: a delta stream that is empty gets no file of
// its own, so a patch of many small files does not make and delete
// thousands of them; a run that shares its TMP with others never takes or
// erases a file of theirs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using reliability::bytesOf;
using reliability::slashed;
using reliability::version;

int temporaryFilesMade(const ScriptedPlatform& host, const std::string& directory = "TMP") {
  int made = 0;
  for (const FileOperationRecord& operation : host.fileOperations()) {
    if (operation.operation == FileOperation::Create &&
        slashed(operation.path).find("/" + directory + "/ql") != std::string::npos) {
      ++made;
    }
  }
  return made;
}

// The new version is a shorter copy of the old one: one copy command, so
// only the number byte stream and the second flag stream hold anything.
TEST(TemporaryFiles, EmptyStreamsGetNoFile) {
  testsupport::ScratchDir dir;
  const std::string old = version("A.TXT", 1);
  const std::string shorter = old.substr(0, old.size() / 2);
  builder::ContainerModel model;
  model.text = bytesOf("Sample update");
  model.comment = bytesOf("Temporary files");
  model.roots.resize(1);
  builder::UpdateRecord record = builder::makeUpdateRecord("A.TXT", {bytesOf(old)}, bytesOf(shorter));
  const builder::DeltaStreams& streams = record.candidates.at(0).streams;
  ASSERT_FALSE(streams.numberBytes.empty());
  ASSERT_FALSE(streams.flagBitsB.empty());
  ASSERT_TRUE(streams.flagBitsA.empty() && streams.insertBytes.empty() && streams.tailBytes.empty());
  model.roots[0].records = {record};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const fs::path patch = testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", bytesOf(old));

  ScriptedPlatform host;
  host.setEnvironment("TMP", (dir / "TMP").string());
  ASSERT_EQ(reliability::runInProcess(host, patch, dir / "APP"), 0) << host.output();
  EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(shorter));
  // The container and the two streams that hold bytes.
  EXPECT_EQ(temporaryFilesMade(host), 3);
}

// Another run that shares TMP: it takes each of the first `lost` names in
// the moment between this run's look and its creation, and drops the name
// again at once, as runs on this host do. Afterwards it puts a file of its
// own at the name this run's container had.
class SharedTempHost : public ScriptedPlatform {
 public:
  explicit SharedTempHost(int lost) : lost_(lost) {}
  int createExclusive(const char* path) override {
    const std::string name = slashed(path);
    if (name.ends_with("/TMP/ql" + std::to_string(taken_)) && taken_ < lost_) {
      ++taken_;
      return -1;
    }
    return ScriptedPlatform::createExclusive(path);
  }
  int createTemporary(const char* path) override {
    const int handle = ScriptedPlatform::createTemporary(path);
    if (handle >= 0 && containerName_.empty()) {
      containerName_ = slashed(path);
      testsupport::writeFile(containerName_, std::string("another run's"));
    }
    return handle;
  }
  const std::string& containerName() const { return containerName_; }

 private:
  int lost_;
  int taken_ = 0;
  std::string containerName_;
};

TEST(TemporaryFiles, ANameLostToAnotherRunMovesTheSearchOn) {
  testsupport::ScratchDir dir;
  const fs::path patch = reliability::twoRootPatch(dir.path(), "Shared TMP");
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  testsupport::writeFile(dir / "APP/B.TXT", version("B.TXT", 1));
  SharedTempHost host(3);
  host.setEnvironment("TMP", (dir / "TMP").string());
  ASSERT_EQ(reliability::runInProcess(host, patch, dir / "APP"), 0) << host.output();
  EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(version("A.TXT", 2)));
  EXPECT_EQ(host.containerName(), slashed((dir / "TMP/ql3").string()));
  // The name was dropped at once, so what stands there at the end is not ours.
  EXPECT_EQ(testsupport::readFile(dir / "TMP/ql3"), bytesOf("another run's"));
}

// A directory that refuses every creation ends the search soon, with the
// message that says so, rather than after ten thousand names.
TEST(TemporaryFiles, ADirectoryThatTakesNoFileEndsTheSearch) {
  testsupport::ScratchDir dir;
  const fs::path patch = reliability::twoRootPatch(dir.path(), "No TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  ScriptedPlatform host;
  host.setEnvironment("TMP", (dir / "MISSING").string());
  EXPECT_EQ(reliability::runInProcess(host, patch, dir / "APP"), 40) << host.output();
  EXPECT_NE(host.output().find("system temp file container full"), std::string::npos) << host.output();
  EXPECT_GT(temporaryFilesMade(host, "MISSING"), 0);
  EXPECT_LT(temporaryFilesMade(host, "MISSING"), 10);
  EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(version("A.TXT", 1)));
}

}  // namespace
}  // namespace ql
