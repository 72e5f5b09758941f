// qlpatch.exe: the applier stub of the Windows patches.
#include "app/entry.h"
#include "platform/win32_platform.h"

namespace {

// The arguments in the program's encoding. The stub never allocates, so they
// live in one fixed pool; an argument that does not fit it, or one beyond
// kMaxArguments, is not seen.
constexpr int kMaxArguments = 64;
char gArgumentText[kMaxArguments][ql::kMaxPathLength * 3 + 1];
const char* gArguments[kMaxArguments];

}  // namespace

// wmain, so that the arguments arrive as the wide characters they were typed
// in, whatever the console's code page.
int wmain(int argc, wchar_t** argv) {
  static ql::Win32Platform platform;
  ql::Win32Platform::watchInterrupts();
  char ownPath[ql::kMaxPathLength * 3 + 1];
  ql::Win32Platform::ownPathFromModule(ownPath, sizeof ownPath);
  int count = 0;
  for (int i = 1; i < argc && count < kMaxArguments; ++i) {
    // The program sees DOS paths: "/" in an argument becomes "\".
    if (ql::Win32Platform::argumentFromWide(argv[i], gArgumentText[count],
                                            sizeof gArgumentText[count])) {
      gArguments[count] = gArgumentText[count];
      ++count;
    }
  }
  ql::runApplier(platform, ownPath, ql::CommandLine{count, gArguments});
}
