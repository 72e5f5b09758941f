// qlpatch.exe: the applier stub of the Windows patches.
#include "app/entry.h"
#include "platform/win32_platform.h"

namespace {

// A Windows command line holds at most 32,767 wide characters with its
// terminating zero, so it has at most half as many arguments (each takes a
// character and a blank at least) and comes to at most three bytes of
// UTF-8 for each character, a zero ending each argument.
constexpr size_t kCommandLineLimit = 32767;
constexpr int kMaxArguments = kCommandLineLimit / 2 + 1;
constexpr size_t kArgumentBytes = kCommandLineLimit * 3 + kMaxArguments;

}  // namespace

// wmain, so that the arguments arrive as the wide characters they were typed
// in, whatever the console's code page. Their storage lives on this frame,
// which lasts for the whole run (runApplier ends the process): MinGW would
// put zero-filled globals into the file itself.
int wmain(int argc, wchar_t** argv) {
  static ql::Win32Platform platform;
  ql::Win32Platform::watchInterrupts();
  char ownPath[ql::kMaxPathLength * 3 + 1];
  ql::Win32Platform::ownPathFromModule(ownPath, sizeof ownPath);
  // Every argument, of any length, one behind the other.
  char argumentText[kArgumentBytes];
  const char* arguments[kMaxArguments];
  int count = 0;
  size_t used = 0;
  for (int i = 1; i < argc && count < kMaxArguments; ++i) {
    // The program sees DOS paths: "/" in an argument becomes "\".
    char* text = argumentText + used;
    if (ql::Win32Platform::argumentFromWide(argv[i], text, sizeof argumentText - used)) {
      arguments[count++] = text;
      while (argumentText[used] != '\0') ++used;
      ++used;
    }
  }
  ql::runApplier(platform, ownPath, ql::CommandLine{count, arguments});
}
