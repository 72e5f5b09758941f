// Patches whose reference transforms are damaged or hostile, run as
// processes: every one ends with message 1 and leaves the tree as it was.
// A map that breaks the section's rules is refused before the
// introduction is shown; one that does not fit the file on disk (another
// kind of executable, a map past its image) when the step is decoded.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/integrity_record.h"
#include "common/reference_transform.h"
#include "format/payload_writer.h"
#include "support/patch_file.h"
#include "support/record_builders.h"
#include "support/run_process.h"
#include "support/sample_images.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::Bytes;
using builder::CandidateTransform;
using testsupport::RunResult;

constexpr const char* kNotice = "Sample update of a program";

// Two versions of a small program; the patch's delta is a plain one.
Bytes programVersion(uint8_t version) {
  Bytes code(0x800, 0x90);
  code[0] = 0xE8;
  putLittleEndian32(code.data() + 1, 0x400);
  code[0x100] = version;
  return testsupport::elfImage(code, Bytes(0x100, version));
}

// A transform that keeps to every rule, for the cases to break one of.
CandidateTransform soundTransform(const Bytes& from, const Bytes& to) {
  CandidateTransform transform;
  transform.kind = kExecutableElf64X86_64;
  transform.sourceSize = static_cast<uint32_t>(from.size());
  transform.targetSize = static_cast<uint32_t>(to.size());
  transform.newImageSpan = 0x3100;
  transform.ranges = {{0x1000, 0x800, 0}, {0x3000, 0x100, 0}};
  return transform;
}

class ReferenceTransformE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "TMP");
    testsupport::writeFile(dir / "APP" / "PROG", programVersion(1));
  }

  // Runs a patch whose one record's step carries `section` as the
  // reference-transforms section of its extension block.
  RunResult run(const Bytes& section) {
    builder::ContainerModel model;
    model.text = builder::bytesOf(kNotice);
    model.roots.push_back({});
    model.roots[0].records.push_back(builder::makeUpdateRecord("PROG", {programVersion(1)}, programVersion(2)));
    builder::PayloadOptions options = testsupport::lzmaPayloadOptions();
    options.integrityRecord = true;
    options.noConfirmation = true;
    options.extensionBlock = section;
    testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
    testsupport::RunRequest request;
    request.program = (dir / "UPDATE.EXE").string();
    request.argv0 = "./UPDATE.EXE";
    request.args = {"APP", "-auto"};
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    return testsupport::runProcess(request);
  }

  testsupport::ScratchDir dir;
};

Bytes sectionOf(const std::vector<CandidateTransform>& transforms, std::vector<uint32_t> records = {0}) {
  std::vector<builder::StepTransformEntry> entries;
  for (size_t k = 0; k < transforms.size(); ++k) {
    entries.push_back({records.at(k), 0, &transforms[k]});
  }
  return builder::encodeReferenceTransformsExtension(entries);
}

// A section that breaks the rules of the format is refused before the
// introduction, with nothing done to the tree.
TEST_F(ReferenceTransformE2E, BrokenMapIsRefusedBeforeTheIntroduction) {
  const Bytes from = programVersion(1), to = programVersion(2);
  const CandidateTransform sound = soundTransform(from, to);
  struct Case {
    const char* what;
    std::function<Bytes()> section;
  };
  const auto changed = [&](std::function<void(CandidateTransform&)> change) {
    return [=] {
      CandidateTransform transform = sound;
      change(transform);
      return sectionOf({transform});
    };
  };
  const Case cases[] = {
      {"overlapping ranges", changed([](CandidateTransform& t) { t.ranges[0].length = 0x2001; })},
      {"unsorted ranges", changed([](CandidateTransform& t) { std::swap(t.ranges[0], t.ranges[1]); })},
      {"an empty range", changed([](CandidateTransform& t) { t.ranges[1].length = 0; })},
      {"a shift past the new image", changed([](CandidateTransform& t) { t.ranges[1].shift = 0x1000; })},
      {"a shift before the new image", changed([](CandidateTransform& t) { t.ranges[0].shift = -0x1001; })},
      {"no ranges", changed([](CandidateTransform& t) { t.ranges.clear(); })},
      {"too many ranges", changed([](CandidateTransform& t) {
         t.ranges.clear();
         for (uint32_t k = 0; k <= kMaxReferenceRanges; ++k) t.ranges.push_back({k, 1, 0});
         t.newImageSpan = kMaxReferenceRanges + 1;
       })},
      {"an unknown kind", changed([](CandidateTransform& t) { t.kind = 9; })},
      {"an unknown filter", changed([](CandidateTransform& t) { t.insertFilter = 2; })},
      {"a filter alone of an unknown kind", changed([](CandidateTransform& t) {
         t.ranges.clear();
         t.insertFilter = kInsertFilterX86;
         t.kind = 0;
       })},
      {"the byte behind the filter set", [&] {
         Bytes section = sectionOf({sound});
         section[kExtensionSectionHeaderSize + 7] = 1;
         return section;
       }},
      {"entries out of order", [&] { return sectionOf({sound, sound}, {0, 0}); }},
      {"an entry cut short", [&] {
         Bytes section = sectionOf({sound});
         section.resize(section.size() - 4);
         putLittleEndian32(section.data() + 1, static_cast<uint32_t>(section.size() - kExtensionSectionHeaderSize));
         return section;
       }},
  };
  for (const Case& c : cases) {
    const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");
    const RunResult result = run(c.section());
    EXPECT_EQ(result.exitStatus, 1) << c.what << "\n" << result.output;
    EXPECT_NE(result.output.find("Error, patch is corrupted!"), std::string::npos) << c.what << "\n" << result.output;
    EXPECT_EQ(result.output.find(kNotice), std::string::npos) << c.what << ": the introduction was shown";
    EXPECT_TRUE(testsupport::snapshotTree(dir / "APP") == before) << c.what;
  }
}

// A sound section whose map does not fit the old file on disk stops the
// step before anything is staged.
TEST_F(ReferenceTransformE2E, MapThatDoesNotFitTheSourceStopsTheStep) {
  const Bytes from = programVersion(1), to = programVersion(2);
  const CandidateTransform sound = soundTransform(from, to);
  struct Case {
    const char* what;
    std::function<void(CandidateTransform&)> change;
  };
  const Case cases[] = {
      {"another kind of executable", [](CandidateTransform& t) { t.kind = kExecutablePe32Plus; }},
      {"a map past the old image", [](CandidateTransform& t) {
         t.ranges[1].length = 0x1000;
         t.newImageSpan = 0x5000;
       }},
      {"another source size", [](CandidateTransform& t) { ++t.sourceSize; }},
      {"another target size", [](CandidateTransform& t) { ++t.targetSize; }},
  };
  for (const Case& c : cases) {
    CandidateTransform transform = sound;
    c.change(transform);
    const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");
    const RunResult result = run(sectionOf({transform}));
    EXPECT_EQ(result.exitStatus, 1) << c.what << "\n" << result.output;
    EXPECT_NE(result.output.find(kNotice), std::string::npos) << c.what << ": refused before the step";
    EXPECT_NE(result.output.find("Error, patch is corrupted!"), std::string::npos) << c.what << "\n" << result.output;
    EXPECT_TRUE(testsupport::snapshotTree(dir / "APP") == before) << c.what;
  }
}

}  // namespace
}  // namespace ql
