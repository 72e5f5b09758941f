// The applier journals at most kMaxJournalRecords records; a patch with more is
// refused while the roots are read, before anything is staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/target_limits.h"
#include "reliability/in_process_run.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

struct LimitCase {
  const char* label;
  uint32_t records;
  int status;
};

class RecordLimit : public ::testing::TestWithParam<LimitCase> {};

// Obsolete records of files that are not there: cheap to check and apply,
// so only the count matters. The records are split over two roots, since
// the limit holds for the whole patch.
TEST_P(RecordLimit, CountIsCheckedWhileTheRootsAreRead) {
  testsupport::ScratchDir dir;
  fs::create_directories(dir / "TMP");
  fs::create_directories(dir / "APP");
  builder::ContainerModel model;
  model.comment = reliability::bytesOf("Test patch");
  model.roots.resize(2);
  for (uint32_t i = 0; i < GetParam().records; ++i) {
    model.roots[i % 2].records.push_back(builder::ObsoleteRecord{"F" + std::to_string(i)});
  }
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const fs::path patch = testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  ScriptedPlatform host;
  host.setEnvironment("TMP", reliability::dosPath(dir / "TMP"));
  EXPECT_EQ(reliability::runInProcess(host, patch, dir / "APP"), GetParam().status) << host.output();
  EXPECT_TRUE(fs::is_empty(dir / "APP"));
}

INSTANTIATE_TEST_SUITE_P(Counts, RecordLimit,
                         ::testing::Values(LimitCase{"AtTheLimit", kMaxJournalRecords, 0},
                                           LimitCase{"OneMore", kMaxJournalRecords + 1, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ql
