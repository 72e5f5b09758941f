// What is left of the POSIX layer beside its concerns of their own: the
// mapping of DOS paths, the environment and the program's own path.
#include "platform/posix_platform.h"

#include "platform/posix_layer.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ql {
namespace {

bool isLeadingDrive(const char* path) {
  const char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

}  // namespace

bool hostPathFromDos(const char* dosPath, char* out, size_t capacity) {
  if (std::strlen(dosPath) > kMaxPathLength) return false;
  const char* in = isLeadingDrive(dosPath) ? dosPath + 2 : dosPath;
  size_t length = 0;
  for (; *in != '\0'; ++in) {
    if (length + 1 >= capacity) return false;
    out[length++] = (*in == '\\') ? '/' : *in;
  }
  out[length] = '\0';
  return true;
}

namespace {

// The corrected view's record: one per process, since one view runs at a
// time, and zeroed data, so the program file does not carry it.
ViewRecordArea viewRecord;

}  // namespace

ViewRecordArea* PosixPlatform::viewRecordArea() { return &viewRecord; }

PosixPlatform::PosixPlatform() {
  // A closed pipe must never kill a run halfway through the apply pass.
  signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  utf8Console_ = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 ||
                                        std::strcmp(codeset, "utf8") == 0);
  std::setlocale(LC_CTYPE, "C");
}

PosixPlatform::~PosixPlatform() {
  posix::restoreTerminal();
  releaseTargets();
}

const char* PosixPlatform::environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const char* PosixPlatform::hostTempDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || value[0] == '\0') value = "/tmp";
  std::snprintf(tempDirectory_, sizeof tempDirectory_, "%s", value);
  toDosSeparators(tempDirectory_);
  return tempDirectory_;
}

void PosixPlatform::toDosSeparators(char* argument) {
  for (; *argument != '\0'; ++argument) {
    if (*argument == '/') *argument = '\\';
  }
}

void PosixPlatform::ownPathFromArgument(const char* argument0, char* out,
                                        size_t capacity) {
  out[0] = '\0';
  struct stat self;
  const bool selfKnown = stat("/proc/self/exe", &self) == 0;
  struct stat named;
  if (argument0 != nullptr && selfKnown && stat(argument0, &named) == 0 &&
      named.st_dev == self.st_dev && named.st_ino == self.st_ino &&
      std::strlen(argument0) < capacity) {
    std::snprintf(out, capacity, "%s", argument0);
  } else {
    // readlink cuts silently; a cut path would name another file.
    char host[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", host, sizeof host);
    if (n > 0 && static_cast<size_t>(n) < capacity && static_cast<size_t>(n) < sizeof host) {
      std::memcpy(out, host, static_cast<size_t>(n));
      out[n] = '\0';
    }
  }
  toDosSeparators(out);
}

}  // namespace ql
