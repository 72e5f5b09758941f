// A Windows patch as a vendor ships it: built by qlbuild, then signed with
// osslsigncode and a certificate made for the test. The signer appends its
// certificate table behind the payload; the applier finds its trailer in
// front of the table, never writes its own file (the signature stays good),
// and tells a signed patch whose table claims more than the file holds (it
// was cut, or the table changed) as corrupted. The PE program image check
// refuses a header that lies inside the image.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/little_endian.h"
#include "common/patch_format.h"
#include "common/pe_image.h"
#include "format/payload_writer.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/sample_files.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::RunResult;
using testsupport::version;

// Runs the command through sh -c, so quoting is up to the caller. The callers end their commands
// with 2>&1 because the assertions print only output, and the tools' complaints would otherwise be
// missing from a failure.
RunResult shell(const fs::path& cwd, const std::string& command) {
  return testsupport::runProcess("/bin/sh", {"-c", command}, cwd);
}

// Where the security data directory lies in the file's optional header.
size_t securityDirectoryAt(const Bytes& file) {
  // Offset 0x3C holds the position of the PE signature; its 4 bytes and the 20-byte file header
  // behind it make the 24. Nothing is checked here, so the bytes must already be known to form a
  // PE file, as SetUp makes sure for signedPatch.
  const size_t nt = littleEndian32(file.data() + 0x3C);
  const size_t optional = nt + 24;
  const bool plus = littleEndian16(file.data() + optional) == 0x20B;
  // The data directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one. Each
  // takes 8 bytes and the security entry has index 4, so it lies at optional + 144 or optional +
  // 128: first the table's file offset, then its size.
  return optional + (plus ? 112 : 96) + 4 * 8;
}

class SignedPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    QL_ONLY_UNDER_WINE();
    if (!testsupport::onPath("osslsigncode") || !testsupport::onPath("openssl")) {
      GTEST_SKIP() << "osslsigncode or openssl is missing (scripts/install-deps installs them)";
    }
    fs::create_directories(dir / "TMP");
    testsupport::writeFile(dir / "V1/A.TXT", version(1));
    testsupport::writeFile(dir / "V2/A.TXT", version(2));
    testsupport::writeFile(dir / "V2/NEW.TXT", "a new file\n");
    const RunResult certificate = shell(
        dir.path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout KEY.PEM -out CERT.PEM "
                    "-days 2 -subj /CN=quillon-test 2>&1");
    ASSERT_EQ(certificate.exitStatus, 0) << certificate.output;
    const RunResult built = testsupport::runProcess(
        QL_BUILDER_PATH, {"--old", "V1", "--new", "V2", "-o", "UNSIGNED.EXE", "--stub", testsupport::stubPath(),
                          "--no-confirmation"},
        dir.path());
    ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
    const RunResult signedRun = shell(
        dir.path(), "osslsigncode sign -certs CERT.PEM -key KEY.PEM -in UNSIGNED.EXE -out UPDATE.EXE 2>&1");
    ASSERT_EQ(signedRun.exitStatus, 0) << signedRun.output;
    signedPatch = testsupport::readFile(dir / "UPDATE.EXE");
    PeLayout layout;
    ASSERT_TRUE(readPeLayout(signedPatch.data(), kPeHeadSize, layout));
    ASSERT_GT(layout.certificateLength, 0u);
    ASSERT_EQ(layout.certificateStart + layout.certificateLength, signedPatch.size());
  }

  // Starts from a fresh APP each time, so neither BACKUP nor new files carry over between the
  // cases of a loop. The patch lies inside the very tree it updates, which lets a test check that
  // it left its own file alone.
  RunResult apply(const Bytes& patch) {
    fs::remove_all(dir / "APP");
    testsupport::writeFile(dir / "APP/A.TXT", version(1));
    testsupport::writeFile(dir / "APP/UPDATE.EXE", patch);
    testsupport::RunRequest request;
    request.program = (dir / "APP/UPDATE.EXE").string();
    request.args = {"."};
    request.cwd = dir / "APP";
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    return testsupport::runProcess(request);
  }

  bool verified(const fs::path& file) {
    return shell(dir.path(), "osslsigncode verify -CAfile CERT.PEM -in '" + file.string() + "' 2>&1")
               .exitStatus == 0;
  }

  testsupport::ScratchDir dir;
  Bytes signedPatch;
};

TEST_F(SignedPatch, ASignedPatchAppliesAndItsSignatureStaysGood) {
  ASSERT_TRUE(verified(dir / "UPDATE.EXE"));
  const RunResult result = apply(signedPatch);
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("Ok, patch file applied with SUCCESS!"), std::string::npos) << result.output;
  EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), testsupport::readFile(dir / "V2/A.TXT"));
  EXPECT_EQ(testsupport::readFile(dir / "APP/NEW.TXT"), testsupport::readFile(dir / "V2/NEW.TXT"));
  EXPECT_EQ(testsupport::readFile(dir / "APP/BACKUP/A.TXT"), testsupport::readFile(dir / "V1/A.TXT"));
  EXPECT_EQ(testsupport::readFile(dir / "APP/UPDATE.EXE"), signedPatch);
  EXPECT_TRUE(verified(dir / "APP/UPDATE.EXE"));
  EXPECT_TRUE(fs::is_empty(dir / "TMP"));
}

TEST_F(SignedPatch, QlbuildListsASignedPatchWithItsCertificates) {
  const RunResult listed = testsupport::runProcess(QL_BUILDER_PATH, {"--list", "UPDATE.EXE"}, dir.path());
  ASSERT_EQ(listed.exitStatus, 0) << listed.errorOutput;
  PeLayout layout;
  readPeLayout(signedPatch.data(), kPeHeadSize, layout);
  const Bytes stub = testsupport::readFile(testsupport::stubPath());
  EXPECT_NE(listed.output.find("Stub: Windows applier, " + std::to_string(stub.size()) + " bytes, signed (" +
                               std::to_string(layout.certificateLength) + " bytes of certificates)"),
            std::string::npos)
      << listed.output;
  EXPECT_NE(listed.output.find("Records: 1 update, 1 new file, 0 obsolete"), std::string::npos) << listed.output;
}

// The damage lies where the applier reads it; the signature is not looked
// at (Windows checks it before the program runs).
TEST_F(SignedPatch, DamageInASignedPatchIsTold) {
  PeLayout layout;
  readPeLayout(signedPatch.data(), kPeHeadSize, layout);
  const uint32_t end = layout.certificateStart;
  const uint32_t payloadLength = littleEndian32(signedPatch.data() + end - 8);
  Bytes damagedData = signedPatch;
  damagedData[end - payloadLength + kPatchHeaderSize + 40] ^= 0x10;
  Bytes overlong = signedPatch;
  putLittleEndian32(overlong.data() + securityDirectoryAt(overlong) + 4, layout.certificateLength + 16);
  Bytes cut = signedPatch;
  cut.resize(cut.size() - 5);
  Bytes cutDeep = signedPatch;
  cutDeep.resize(end - payloadLength / 2);
  // The stub alone, signed, as if it were some other signed program.
  const RunResult signedStub = shell(dir.path(), std::string("osslsigncode sign -certs CERT.PEM -key KEY.PEM -in '") +
                                                     testsupport::stubPath() + "' -out STUB.EXE 2>&1");
  ASSERT_EQ(signedStub.exitStatus, 0) << signedStub.output;
  Bytes cutProgram = testsupport::readFile(dir / "STUB.EXE");
  cutProgram.resize(cutProgram.size() - 5);
  struct Case {
    const char* name;
    const Bytes& patch;
    int exitStatus;
    const char* message;
  };
  const Case cases[] = {
      {"a flipped bit in the patch data", damagedData, 1, "Error, patch is corrupted!"},
      {"a certificate table claiming more than the file", overlong, 1, "Error, patch is corrupted!"},
      {"a signed patch cut short", cut, 1, "Error, patch is corrupted!"},
      {"a signed patch cut into its payload", cutDeep, 1, "Error, patch is corrupted!"},
      {"a signed program with no patch, cut", cutProgram, 13, "unreadable or not a patch file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = apply(c.patch);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), testsupport::readFile(dir / "V1/A.TXT"));
    EXPECT_FALSE(fs::exists(dir / "APP/NEW.TXT"));
    EXPECT_TRUE(fs::is_empty(dir / "TMP"));
  }
}

// A payloadLength that puts the header inside the program image (here in
// the PE headers, and in the last section) is no patch.
TEST_F(SignedPatch, AHeaderInsideTheProgramImageIsNoPatch) {
  const Bytes stub = testsupport::readFile(testsupport::stubPath());
  PeLayout layout;
  ASSERT_TRUE(readPeLayout(stub.data(), kPeHeadSize, layout));
  ASSERT_EQ(layout.imageLength, stub.size());
  builder::ContainerModel model;
  model.text = {'U', 'p'};
  model.roots.push_back({});
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const Bytes honest = builder::attach(stub, builder::buildPayload(model, options));
  for (const uint32_t headerAt : {uint32_t{0x100}, layout.imageLength - 100}) {
    SCOPED_TRACE(headerAt);
    Bytes patch = honest;
    putLittleEndian32(patch.data() + patch.size() - 8, static_cast<uint32_t>(patch.size() - headerAt));
    const RunResult result = apply(patch);
    EXPECT_EQ(result.exitStatus, 13) << result.output;
    EXPECT_EQ(result.output.find("Please wait"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace ql
