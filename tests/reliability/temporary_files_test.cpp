// Temporary files of a rebuild: a delta stream that is empty gets no file of
// its own, so a patch of many small files does not make and delete
// thousands of them; the rebuild is the same.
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

int temporaryFilesMade(const ScriptedPlatform& host) {
  int made = 0;
  for (const FileOperationRecord& operation : host.fileOperations()) {
    if (operation.operation == FileOperation::Create && slashed(operation.path).find("/TMP/ql") != std::string::npos) {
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

}  // namespace
}  // namespace ql
