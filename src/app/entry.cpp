#include "app/entry.h"

#include "container/payload.h"
#include "dosfs/file_pool.h"
#include "engine/pass_driver.h"
#include "shell/console.h"
#include "transaction/transaction_passes.h"

namespace ql {
namespace {

constexpr const char* kBanner =
    "Patch file using Quillon technology (c) the quillon developers\r";

// All program-wide state of one run, in one place, so that every run (and
// every test) starts from fresh state.
struct Program {
  explicit Program(Platform& host) : platform(host), pool(host), console(host) {
    console.setPlaceholderSources(
        {&settings.ownPath, &record.currentFileName, &roots.currentSourceDir});
  }

  Platform& platform;
  FilePool pool;
  ConsoleWriter console;
  Settings settings;
  PatchState patch;
  RootState roots;
  RecordState record;
  TransactionState transaction;
};

// The exit status. A run that an interrupt ended before anything changed
// says so and exits with 128 + the signal, as a shell expects; an interrupt
// held back while files were moved leaves the outcome as it is and is only
// told.
int finalStatus(ConsoleWriter& console, Platform& platform, MessageCode result) {
  const int signalNumber = platform.pendingInterrupt();
  if (result == msg::Interrupted) {
    console.writeLine("", OutputRoute::Shared);
    console.writeLine("Interrupted. Nothing was changed.", OutputRoute::Shared);
    return 128 + signalNumber;
  }
  if (signalNumber != 0) {
    console.writeLine("Interrupt received: it was held back until every file was in its place.",
                      OutputRoute::Shared);
  }
  return result;
}

}  // namespace

void runApplier(Platform& platform, const char* ownPath, const CommandLine& commandLine) {
  Program program(platform);
  program.pool.resetPool();
  program.console.writeLine(kBanner, OutputRoute::Shared);
  program.settings.ownPath = ownPath;

  const MessageCode commandLineResult =
      parseCommandLine(commandLine, program.settings, program.roots.currentSourceDir,
                       program.console, platform);
  if (commandLineResult != msg::Ok) {
    program.console.reportMessage(commandLineResult);
    showUsageAndExit(program.console, platform, 1);
  }

  TransactionContext context{
      {{platform, program.pool, program.console, program.settings, program.patch},
       program.roots,
       program.record},
      program.transaction};
  MessageCode result = openPatch(context);
  if (result == msg::Interrupted) {
    // Told below, once the container is gone.
  } else if (result != msg::Ok) {
    program.console.reportMessage(result);
  } else {
    TransactionPasses passes(context);
    result = runPasses(context, passes, program.settings.testOnly);
    if (result == msg::Ok) {
      program.console.printMessage(program.settings.testOnly ? msg::PatchApplicable
                                                             : msg::PatchApplied);
    }
  }
  closePatch(context);
  const int status = finalStatus(program.console, platform, result);
  platform.exitProcess(status, program.console.outputColumn() != 0);
  __builtin_unreachable();  // exitProcess never returns
}

}  // namespace ql
