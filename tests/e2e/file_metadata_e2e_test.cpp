// What a placed file keeps of the file it replaces beyond its bytes: an
// access control list, a file capability and user attributes (as root,
// on the test's own files), and, for a target that is a symbolic link, the
// mode of the file the link led to. Real patch files run as processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/bytes.h"
#include "support/record_builders.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::bytesOf;

void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void put32(std::string& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xFFFF));
  put16(out, static_cast<uint16_t>(value >> 16));
}

// An access ACL in the kernel's xattr form: user 1234 may read, the owning
// group may not (so the mode shows 0640 through the mask).
std::string accessList() {
  std::string acl;
  put32(acl, 2);  // version
  const struct { uint16_t tag, perm; uint32_t id; } entries[] = {
      {0x01, 6, 0xFFFFFFFF},  // owner rw-
      {0x02, 4, 1234},        // user 1234 r--
      {0x04, 0, 0xFFFFFFFF},  // owning group ---
      {0x10, 4, 0xFFFFFFFF},  // mask r--
      {0x20, 0, 0xFFFFFFFF},  // others ---
  };
  for (const auto& e : entries) {
    put16(acl, e.tag);
    put16(acl, e.perm);
    put32(acl, e.id);
  }
  return acl;
}

// cap_net_raw+ep, revision 2.
std::string netRawCapability() {
  std::string cap;
  put32(cap, 0x02000001);  // revision 2, effective
  put32(cap, 1u << 13);    // permitted: CAP_NET_RAW
  put32(cap, 0);
  put32(cap, 0);
  put32(cap, 0);
  return cap;
}

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

bool setAttribute(const fs::path& path, const char* name, const std::string& value) {
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

std::string version(const std::string& name, int n) {
  return name + " version " + std::to_string(n) + std::string(200, static_cast<char>('a' + n));
}

TEST(FileMetadataE2E, PlacedFilesKeepAclCapabilityUserAttributesAndTheLinkedMode) {
  QL_SKIP_UNDER_WINE("POSIX extended attributes");
  if (geteuid() != 0) GTEST_SKIP() << "capabilities and ACLs are set as root";
  testsupport::ScratchDir dir;
  fs::create_directories(dir / "TMP");
  const std::vector<std::string> names = {"ACL.DAT", "CAP.BIN", "USER.DAT", "LINK.DAT"};
  for (const std::string& name : names) {
    if (name != "LINK.DAT") testsupport::writeFile(dir / "APP" / name, version(name, 1));
  }
  testsupport::writeFile(dir / "REAL.DAT", version("LINK.DAT", 1));
  ASSERT_EQ(chmod((dir / "REAL.DAT").c_str(), 0600), 0);
  fs::create_symlink(dir / "REAL.DAT", dir / "APP/LINK.DAT");
  ASSERT_EQ(chmod((dir / "APP/CAP.BIN").c_str(), 0755), 0);
  if (!setAttribute(dir / "APP/USER.DAT", "user.origin", "vendor")) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  if (!setAttribute(dir / "APP/ACL.DAT", "system.posix_acl_access", accessList())) {
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  }
  if (!setAttribute(dir / "APP/CAP.BIN", "security.capability", netRawCapability())) {
    GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
  }
  const std::string acl = attribute(dir / "APP/ACL.DAT", "system.posix_acl_access");
  const std::string cap = attribute(dir / "APP/CAP.BIN", "security.capability");
  ASSERT_EQ(modeOf(dir / "APP/ACL.DAT") & 07777, 0640u);

  builder::ContainerModel model;
  model.comment = bytesOf("Metadata");
  model.roots.push_back({});
  for (const std::string& name : names) {
    model.roots[0].records.push_back(builder::makeUpdateRecord(
        name, {bytesOf(version(name, 1))}, bytesOf(version(name, 2))));
  }
  builder::PayloadOptions options;
  options.noConfirmation = true;
  testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  const testsupport::RunResult result = testsupport::runProcess(
      "./UPDATE.EXE", {"APP"}, dir.path(), {{"TMP", (dir / "TMP").string()}});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(result.output.find("Warning"), std::string::npos) << result.output;

  for (const std::string& name : names) {
    EXPECT_EQ(testsupport::readFile(dir / "APP" / name), bytesOf(version(name, 2))) << name;
  }
  EXPECT_EQ(attribute(dir / "APP/ACL.DAT", "system.posix_acl_access"), acl);
  EXPECT_EQ(modeOf(dir / "APP/ACL.DAT") & 07777, 0640u);
  EXPECT_EQ(attribute(dir / "APP/CAP.BIN", "security.capability"), cap);
  EXPECT_EQ(modeOf(dir / "APP/CAP.BIN") & 07777, 0755u);
  EXPECT_EQ(attribute(dir / "APP/USER.DAT", "user.origin"), "vendor");
  const mode_t linked = modeOf(dir / "APP/LINK.DAT");
  EXPECT_TRUE(S_ISREG(linked));
  EXPECT_EQ(linked & 07777, 0600u);
  // The old versions in the backup folder are the user's files as they were.
  EXPECT_EQ(attribute(dir / "APP/BACKUP/USER.DAT", "user.origin"), "vendor");
  EXPECT_EQ(testsupport::readFile(dir / "REAL.DAT"), bytesOf(version("LINK.DAT", 1)));
}

}  // namespace
}  // namespace ql
