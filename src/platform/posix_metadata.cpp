// The extended attributes of a replaced file, given to the staged file that
// takes its place: ACLs, security labels, capabilities, user attributes.
#include "platform/posix_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ql {
namespace {

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kCapability = "security.capability";

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Attributes whose loss would change who may use the file: without them
// the run must not go on.
bool grantsAccess(const char* name) {
  return std::strcmp(name, kAccessList) == 0 ||
         (startsWith(name, "security.") && std::strcmp(name, kCapability) != 0);
}

// Linux caps an attribute's value and the list of a file's names at 64 KiB
// each (XATTR_SIZE_MAX, XATTR_LIST_MAX), so fixed buffers hold any of them.
// The stub links no container of the C++ library: one would bring its
// exception machinery into every patch.
struct AttributeBytes {
  char bytes[65536];
  size_t size = 0;
};

// A value of `name` on the model, or false.
bool readValue(int model, const char* name, AttributeBytes& value) {
  const ssize_t got = fgetxattr(model, name, value.bytes, sizeof value.bytes);
  if (got < 0) return false;
  value.size = static_cast<size_t>(got);
  return true;
}

// The model's attribute names, one after another, each ending in '\0'.
bool listNames(int model, AttributeBytes& names) {
  const ssize_t got = flistxattr(model, names.bytes, sizeof names.bytes);
  // A file system without attributes has none to copy.
  if (got < 0) return errno == ENOTSUP;
  names.size = static_cast<size_t>(got);
  return true;
}

// Whether the staged file holds `name` with exactly this value already (a
// label its folder gave it): nothing to set, so no right to set it needed.
bool holdsAlready(int file, const char* name, const AttributeBytes& value, AttributeBytes& present) {
  const ssize_t got = fgetxattr(file, name, present.bytes, sizeof present.bytes);
  return got == static_cast<ssize_t>(value.size) && std::memcmp(present.bytes, value.bytes, value.size) == 0;
}

struct CopyState {
  bool refused = false;
  bool lost = false;
  void failed(const char* name) { (grantsAccess(name) ? refused : lost) = true; }
};

// A capability only goes with the owner, as the set-ID bits do, and only
// from the target itself: a program of another user, or one a link leads
// to, must not become a privileged program of ours.
bool ownerWasCopied(int model, bool linked, int file) {
  struct stat original;
  struct stat staged;
  return !linked && geteuid() == 0 && fstat(model, &original) == 0 && fstat(file, &staged) == 0 &&
         original.st_uid == staged.st_uid && original.st_gid == staged.st_gid;
}

// The scratch buffers for each value.
struct AttributeScratch {
  AttributeBytes value;
  AttributeBytes present;
};

// A capability that cannot go with the owner is told as lost, unless it is
// not to be taken at all (`linked`: from a link's file, or for a new file).
void copyEach(int model, bool linked, int file, const AttributeBytes& names,
              AttributeScratch& scratch, CopyState& state) {
  AttributeBytes& value = scratch.value;
  for (size_t at = 0; at < names.size; at += std::strlen(names.bytes + at) + 1) {
    const char* name = names.bytes + at;
    if (std::strcmp(name, kCapability) == 0 && !ownerWasCopied(model, linked, file)) {
      if (!linked) state.lost = true;
      continue;
    }
    if (!readValue(model, name, value)) {
      state.failed(name);
      continue;
    }
    if (holdsAlready(file, name, value, scratch.present)) continue;
    if (fsetxattr(file, name, value.bytes, value.size, 0) != 0) state.failed(name);
  }
}

bool listsName(const AttributeBytes& names, const char* wanted) {
  for (size_t at = 0; at < names.size; at += std::strlen(names.bytes + at) + 1) {
    if (std::strcmp(names.bytes + at, wanted) == 0) return true;
  }
  return false;
}

}  // namespace

// Named entries that the temporary folder's default ACL gave the staged
// file go when the model has no access list: the file must not grant more
// than the one it replaces. The mode was set before; the access list, set
// after it, brings its own group bits.
// Both files are read and changed through descriptors only.
AttributeCopy PosixPlatform::copyExtendedAttributes(const char* model, const char* path, bool privileges) {
  bool linked = !privileges;
  const int original = openModel(model, linked);
  if (original < 0) return AttributeCopy::Refused;
  // 192 KiB on the stack of the main thread, which alone places files.
  AttributeBytes names;
  AttributeScratch scratch;
  const int file = listNames(original, names) ? openStaged(path) : -1;
  if (file < 0) {
    close(original);
    return AttributeCopy::Refused;
  }
  CopyState state;
  if (!listsName(names, kAccessList) && fremovexattr(file, kAccessList) != 0 &&
      errno != ENODATA && errno != ENOTSUP) {
    state.refused = true;
  }
  copyEach(original, linked, file, names, scratch, state);
  close(file);
  close(original);
  if (state.refused) return AttributeCopy::Refused;
  return state.lost ? AttributeCopy::SomeLost : AttributeCopy::Copied;
}

}  // namespace ql
