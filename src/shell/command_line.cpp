#include "shell/command_line.h"

#include <string_view>

#include "shell/dos_name.h"

namespace ql {

void showUsageAndExit(ConsoleWriter& console, Platform& platform, int status) {
  console.printMessage(msg::Usage);
  platform.exitProcess(status, console.outputColumn() != 0);
  __builtin_unreachable();  // exitProcess never returns
}

MessageCode parseCommandLine(const CommandLine& commandLine, Settings& settings,
                             DosString& rejectedOption, ConsoleWriter& console,
                             Platform& platform) {
  settings.sourcePath = ".";
  settings.destinationPath = ".";
  int positional = 1;
  for (int i = 0; i < commandLine.count; ++i) {
    const std::string_view argument = commandLine.arguments[i];
    if (!argument.empty() && argument[0] == '-') {
      if (argument == "-h") showUsageAndExit(console, platform, 0);
      if (argument == "-t") {
        settings.testOnly = true;
      } else if (argument != "-auto") {
        rejectedOption = argument;
        return msg::IllegalOption;
      }
      continue;
    }
    if (positional == 1) {
      settings.sourcePath = argument;
      settings.destinationPath = argument;
    } else if (positional == 2) {
      settings.destinationPath = argument;
    } else {
      return msg::TooManyParameters;
    }
    ++positional;
  }
  if (!hostTakesName(platform, settings.sourcePath.view()) ||
      !hostTakesName(platform, settings.destinationPath.view()) ||
      !hostTakesName(platform, settings.ownPath.view())) {
    return msg::LongFilenames;
  }
  return msg::Ok;
}

}  // namespace ql
