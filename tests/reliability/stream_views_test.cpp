// The delta streams read where they lie in the container: where the host
// has views of a file, no stream is copied into a temporary file, and a run
// must end exactly as it does with the copies, for good patches and for
// damaged ones (a stream cut short, a stream that runs past the container).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

struct ViewCase {
  const char* name;
  // Changes the stored stream lengths of the model's records.
  std::function<void(builder::ContainerModel&)> damage;
  bool wantSuccess;
};

void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

struct RunResult {
  int status = -1;
  std::string output;
  testsupport::TreeSnapshot tree;
  int temporaryFiles = 0;  // the container and any stream files
  int views = 0;
};

// The stored lengths of a candidate's streams, to be changed.
std::array<uint32_t, kStreamCount>& storedLengths(builder::SourceCandidate& candidate) {
  if (!candidate.streamLength) candidate.streamLength = candidate.streams.lengths();
  return *candidate.streamLength;
}

class StreamViews : public ::testing::TestWithParam<ViewCase> {
 protected:
  // A.TXT goes 1 -> 2 in one step, B.TXT 1 -> 3 in two.
  fs::path build(const ViewCase& c) {
    builder::ContainerModel model;
    model.text = bytesOf("Stream views");
    model.roots.resize(1);
    model.roots[0].records = {update("A.TXT", {1}, 2), update("B.TXT", {1, 2}, 3)};
    if (c.damage) c.damage(model);
    builder::PayloadOptions options;
    options.noConfirmation = true;
    return testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  }

  RunResult run(ScriptedPlatform& host, const fs::path& patch) {
    fs::remove_all(dir / "APP");
    fs::remove_all(dir / "TMP");
    fs::create_directories(dir / "TMP");
    testsupport::writeFile(dir / "APP/A.TXT", bytesOf(version("A.TXT", 1)));
    testsupport::writeFile(dir / "APP/B.TXT", bytesOf(version("B.TXT", 1)));
    host.setEnvironment("TMP", reliability::dosPath(dir / "TMP"));
    RunResult result;
    result.status = reliability::runInProcess(host, patch, dir / "APP");
    result.output = host.output();
    result.tree = testsupport::snapshotTree(dir / "APP");
    for (const FileOperationRecord& operation : host.fileOperations()) {
      const std::string path = slashed(operation.path);
      if (operation.operation == FileOperation::Create && path.find("/TMP/ql") != std::string::npos) {
        ++result.temporaryFiles;
      }
    }
    result.views = host.slicesOpened();
    return result;
  }

  testsupport::ScratchDir dir;
};

TEST_P(StreamViews, EndAsTheCopiesDo) {
  const ViewCase& c = GetParam();
  const fs::path patch = build(c);
  const auto [copied, viewed] = testsupport::runWithoutAndWith(
      &ScriptedPlatform::allowSlices, [&](ScriptedPlatform& host) { return run(host, patch); });

  EXPECT_EQ(copied.status == 0, c.wantSuccess) << copied.output;
  EXPECT_EQ(viewed.status, copied.status) << viewed.output;
  EXPECT_EQ(viewed.output, copied.output);
  EXPECT_EQ(viewed.tree, copied.tree);
  if (c.wantSuccess) {
    EXPECT_EQ(viewed.tree.at("A.TXT"), bytesOf(version("A.TXT", 2)));
    EXPECT_EQ(viewed.tree.at("B.TXT"), bytesOf(version("B.TXT", 3)));
    // Every stream of the three steps was a view; the copies made files.
    EXPECT_EQ(viewed.temporaryFiles, 1);
    EXPECT_GE(viewed.views, 3);
    EXPECT_GE(copied.temporaryFiles, 4);
  }
  EXPECT_EQ(copied.views, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Patches, StreamViews,
    ::testing::Values(ViewCase{"good", nullptr, true},
                      ViewCase{"number_stream_cut_short",
                               [](builder::ContainerModel& model) {
                                 auto& update = std::get<builder::UpdateRecord>(model.roots[0].records[0]);
                                 storedLengths(update.candidates[0])[0] -= 1;
                               },
                               false},
                      ViewCase{"last_stream_past_the_container",
                               [](builder::ContainerModel& model) {
                                 auto& update = std::get<builder::UpdateRecord>(model.roots[0].records[1]);
                                 auto& lengths = storedLengths(update.candidates.back());
                                 for (int j = kStreamCount - 1; j >= 0; --j) {
                                   if (lengths[j] != 0) {
                                     lengths[j] += 100000;
                                     break;
                                   }
                                 }
                               },
                               false}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ql
