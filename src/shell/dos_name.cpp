#include "shell/dos_name.h"

namespace ql {

bool isDosName(std::string_view path) {
  bool valid = true;
  bool inExtension = false;
  int count = 0;
  for (char c : path) {
    if (c == '\\') {
      inExtension = false;
      count = 0;
    } else if (c == '.') {
      if (inExtension) valid = false;
      inExtension = true;
      count = 0;
    } else {
      ++count;
      if ((!inExtension && count >= 9) || (inExtension && count >= 4)) valid = false;
    }
  }
  return valid;
}

void warnIfNotDosName(ConsoleWriter& console, std::string_view name) {
  if (!isDosName(name)) console.reportMessage(msg::NotDosFilenames);
}

}  // namespace ql
