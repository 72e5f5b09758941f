// Program-wide settings, filled by the entry from the command line and read
// by the later stages.
#pragma once

#include "dosfs/dos_string.h"

namespace ql {

struct Settings {
  DosString ownPath;                 // the program's own file (%p)
  DosString sourcePath = ".";        // the installed, earlier files
  DosString destinationPath = ".";   // where the updated files go
  bool testOnly = false;             // "-t": check only
};

}  // namespace ql
