// QLPATCH.EXE: the applier stub of DOS patches. The start-up code
// (platform/dos_start.S) sets up the segments and calls dosMain.
#include "app/entry.h"
#include "platform/dos_platform.h"

extern "C" [[noreturn]] void dosMain() {
  ql::DosPlatform platform;
  platform.installHandlers();
  char ownPath[ql::kMaxPathLength + 1];
  platform.ownPath(ownPath, sizeof ownPath);
  const char* arguments[ql::DosPlatform::kMaxArguments];
  const int count = platform.splitCommandTail(arguments);
  ql::runApplier(platform, ownPath, ql::CommandLine{count, arguments});
}
