// qlpatch.exe: the applier stub of the Windows patches.
#include "app/entry.h"
#include "platform/win32_platform.h"

namespace {

// Arguments beyond this many are not seen; the stub never allocates.
constexpr int kMaxArguments = 64;
// One argument in the program's encoding: 255 wide characters, 3 bytes each.
constexpr size_t kArgumentCapacity = ql::kMaxPathLength * 3 + 1;

}  // namespace

// wmain, so that the arguments arrive as the wide characters they were typed
// in, whatever the console's code page. Their storage lives on this frame,
// which lasts for the whole run (runApplier ends the process): MinGW would
// put zero-filled globals into the file itself.
int wmain(int argc, wchar_t** argv) {
  static ql::Win32Platform platform;
  ql::Win32Platform::watchInterrupts();
  char ownPath[kArgumentCapacity];
  ql::Win32Platform::ownPathFromModule(ownPath, sizeof ownPath);
  char argumentText[kMaxArguments][kArgumentCapacity];
  const char* arguments[kMaxArguments];
  int count = 0;
  for (int i = 1; i < argc && count < kMaxArguments; ++i) {
    // The program sees DOS paths: "/" in an argument becomes "\".
    if (ql::Win32Platform::argumentFromWide(argv[i], argumentText[count],
                                            sizeof argumentText[count])) {
      arguments[count] = argumentText[count];
      ++count;
    }
  }
  ql::runApplier(platform, ownPath, ql::CommandLine{count, arguments});
}
