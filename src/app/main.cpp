// qlpatch: the applier stub that every self-applying patch starts with.
#include "platform/posix_platform.h"
#include "app/entry.h"

int main(int argc, char** argv) {
  static ql::PosixPlatform platform;
  ql::PosixPlatform::watchInterrupts();
  char ownPath[ql::kMaxPathLength + 1];
  ql::PosixPlatform::ownPathFromArgument(argc > 0 ? argv[0] : nullptr, ownPath,
                                         sizeof ownPath);
  // The program sees DOS paths: "/" in an argument becomes "\".
  for (int i = 1; i < argc; ++i) ql::PosixPlatform::toDosSeparators(argv[i]);
  const ql::CommandLine commandLine{argc > 1 ? argc - 1 : 0, argv + 1};
  ql::runApplier(platform, ownPath, commandLine);
}
