// Patches from the writer, attached to the real applier and run as a user
// would run them: the strongest check that the writer's layouts are the ones
// the applier reads.
#include <gtest/gtest.h>

#include "format/bytes.h"
#include "format/crc.h"
#include "support/record_builders.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql::testsupport {
namespace {

using builder::bytesOf;

// Structured content that still differs from position to position, so
// deltas between versions are non-trivial.
Bytes pattern(size_t size, uint8_t step) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * step + (i >> 9));
  return bytes;
}

// Three versions of one file, the oldest on disk, so the whole chain runs.
struct Versions {
  Bytes v1 = pattern(9000, 7);
  Bytes v2 = [this] {
    Bytes b = v1;
    b.insert(b.begin() + 3000, 40, 'q');
    return b;
  }();
  Bytes v3 = [this] {
    Bytes b(v2.begin() + 100, v2.end());
    b[5000] ^= 0xFF;
    return b;
  }();
};

// Two roots (the second of a kind that keeps the first root's directories),
// every record kind, a chained update.
builder::ContainerModel sampleModel(const Versions& v) {
  builder::ContainerModel model;
  model.text = bytesOf("Sample patch");
  model.comment = bytesOf("Apply it?\r");
  builder::Root first;
  first.records.push_back(builder::makeUpdateRecord("APP.DAT", {v.v1, v.v2}, v.v3));
  first.records.push_back(builder::makeNewFileRecord("SUB\\NEW.TXT", bytesOf("new file\r\n")));
  first.records.push_back(builder::ObsoleteRecord{"OLD.TXT"});
  builder::Root second;
  second.rootKind = kKeepDirectoriesRoot;
  second.backupFolderName = "BAK2";
  second.records.push_back(builder::makeNewFileRecord("TWO.TXT", bytesOf("second root")));
  model.roots = {first, second};
  return model;
}

// Every model carries a comment, so the applier asks its question, which the
// "y" on standard input answers at once; without a comment it would sit out
// its whole key wait, since it drops keys typed ahead of that wait.
RunResult runPatch(const ScratchDir& dir, const std::filesystem::path& patch) {
  return runProcess(patch.string(), {"APP"}, dir.path(), {{"TMP", dir.path().string()}}, "y");
}

TEST(PatchWriterEndToEnd, WrittenPatchesApplyWithEveryPayloadForm) {
  builder::PayloadOptions stored;
  stored.compressed = false;
  builder::PayloadOptions fastest;
  fastest.level = 1;
  fastest.noConfirmation = true;
  const Versions v;
  for (const builder::PayloadOptions& options : {builder::PayloadOptions{}, stored, fastest}) {
    SCOPED_TRACE(testing::Message() << "compressed " << options.compressed << " level " << options.level);
    ScratchDir dir;
    writeFile(dir / "APP/APP.DAT", v.v1);
    writeFile(dir / "APP/OLD.TXT", "old");
    const auto patch = buildPatchFile(dir.path(), "PATCH.EXE", sampleModel(v), options);

    const RunResult result = runPatch(dir, patch);
    EXPECT_EQ(result.exitStatus, 0) << result.output;

    TreeSnapshot expected = treeOf({{"BACKUP/", ""}, {"BACKUP/OLD.TXT", "old"}, {"SUB/", ""},
                                    {"SUB/NEW.TXT", "new file\r\n"}, {"TWO.TXT", "second root"}});
    expected["APP.DAT"] = v.v3;
    expected["BACKUP/APP.DAT"] = v.v1;
    const TreeSnapshot actual = snapshotTree(dir / "APP");
    EXPECT_EQ(describeDifferences(expected, actual), "");
  }
}

TEST(PatchWriterEndToEnd, ExcludedRegionsLetAChangedStampStillMatch) {
  Bytes onDisk = pattern(4000, 3);
  const Bytes newVersion = pattern(4100, 5);
  Bytes known = onDisk;
  for (size_t i = 0; i < 8; ++i) onDisk[1000 + i] = 0xEE;  // a stamp the patch does not know

  builder::ContainerModel model;
  model.comment = bytesOf("Apply it?\r");
  builder::Root root;
  root.records.push_back(
      builder::makeUpdateRecord("APP.DAT", {known}, newVersion, builder::RecordRegions{{50, 4}, {{1000, 8}}}));
  model.roots = {root};

  ScratchDir dir;
  writeFile(dir / "APP/APP.DAT", onDisk);
  const RunResult result = runPatch(dir, buildPatchFile(dir.path(), "PATCH.EXE", model));
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(readFile(dir / "APP/APP.DAT"), newVersion);
}

TEST(PatchWriterEndToEnd, OverriddenChecksumReachesTheApplier) {
  const Versions v;
  builder::ContainerModel model = sampleModel(v);
  auto& update = std::get<builder::UpdateRecord>(model.roots[0].records[0]);
  update.newCrc ^= 1;

  ScratchDir dir;
  writeFile(dir / "APP/APP.DAT", v.v1);
  writeFile(dir / "APP/OLD.TXT", "old");
  const TreeSnapshot before = snapshotTree(dir / "APP");
  const RunResult result = runPatch(dir, buildPatchFile(dir.path(), "PATCH.EXE", model));
  EXPECT_EQ(result.exitStatus, 10) << result.output;
  EXPECT_EQ(describeDifferences(before, snapshotTree(dir / "APP")), "");
}

}  // namespace
}  // namespace ql::testsupport
