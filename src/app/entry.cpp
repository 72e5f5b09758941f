#include "app/entry.h"

#include "container/payload.h"
#include "container/program_state.h"
#include "dosfs/file_pool.h"
#include "engine/pass_driver.h"
#include "shell/console.h"
#include "transaction/transaction_passes.h"

namespace ql {
namespace {

// The program-wide state that lives for the whole run, in one place, so
// that every run (and every test) starts from fresh state.
struct Program : ProgramState {
  explicit Program(Platform& host) : ProgramState(host) {
    console.setPlaceholderSources({&settings.ownPath, nullptr, &rejectedOption});
  }

  // %s while the command line is read: the text of an unknown option.
  DosString rejectedOption;
};

// The state of the passes. It comes to life only once the container is
// unpacked, in the stack space that the inflate state used: on DOS both
// together would not fit the one 64 KB data segment.
struct PassState {
  RootState roots;
  RecordState record;
  TransactionState transaction;
};

// Runs the passes over the target files and prints the verdict. Kept out of
// line, so that its state does not sit in the entry's frame while the
// container is unpacked.
[[gnu::noinline]] MessageCode runPassStage(Program& program) {
  PassState state;
  TransactionContext context{passContext(program.context(), state.roots, state.record),
                             state.transaction};
  TransactionPasses passes(context);
  const MessageCode result = runPasses(context, passes, program.settings.testOnly);
  if (result == msg::Ok) {
    program.console.printMessage(program.settings.testOnly ? msg::PatchApplicable
                                                           : msg::PatchApplied);
  }
  // The strings the placeholders showed go with this frame.
  program.console.setPlaceholderSources({&program.settings.ownPath, nullptr, nullptr});
  return result;
}

// The exit status. A run that an interrupt ended before anything changed
// says so and exits with 128 + the signal, as a shell expects; an interrupt
// held back while files were moved leaves the outcome as it is and is only
// told.
int finalStatus(ConsoleWriter& console, Platform& platform, MessageCode result) {
  const int signalNumber = platform.pendingInterrupt();
  if (result == msg::Interrupted) {
    console.writeLine("", OutputRoute::Shared);
    console.writeLine(fixedText(FixedText::Interrupted), OutputRoute::Shared);
    return 128 + signalNumber;
  }
  if (signalNumber != 0) {
    console.writeLine(fixedText(FixedText::InterruptHeldBack), OutputRoute::Shared);
  }
  return result;
}

}  // namespace

void runApplier(Platform& platform, const char* ownPath, const CommandLine& commandLine) {
  Program program(platform);
  program.console.writeLine(fixedText(FixedText::Banner), OutputRoute::Shared);
  program.settings.ownPath = ownPath;

  const MessageCode commandLineResult =
      parseCommandLine(commandLine, program.settings, program.rejectedOption, program.console,
                       platform);
  if (commandLineResult != msg::Ok) {
    program.console.reportMessage(commandLineResult);
    showUsageAndExit(program.console, platform, 1);
  }

  ContainerContext context = program.context();
  MessageCode result = openPatch(context);
  if (result == msg::Interrupted) {
    // Told below, once the container is gone.
  } else if (result != msg::Ok) {
    program.console.reportMessage(result);
  } else {
    result = runPassStage(program);
  }
  closePatch(context);
  const int status = finalStatus(program.console, platform, result);
  platform.exitProcess(status, program.console.outputColumn() != 0);
  __builtin_unreachable();  // exitProcess never returns
}

}  // namespace ql
