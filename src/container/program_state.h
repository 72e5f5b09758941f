// The program-wide state of a run from the patch opening stage on: the file
// pool, the console, the settings and the patch. The entry keeps one for
// the whole run; qlbuild's patch reader, the fuzz targets and the tests set
// up theirs the same way through it.
#pragma once

#include "container/patch_state.h"
#include "platform/platform.h"

namespace ql {

struct ProgramState {
  // A fresh pool, and %p as the only placeholder with a source until the
  // passes add theirs.
  explicit ProgramState(Platform& host) : platform(host), pool(host), console(host) {
    pool.resetPool();
    console.setPlaceholderSources({&settings.ownPath, nullptr, nullptr});
  }
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  ContainerContext context() { return ContainerContext{platform, pool, console, settings, patch}; }

  Platform& platform;
  FilePool pool;
  ConsoleWriter console;
  Settings settings;
  PatchState patch;
};

}  // namespace ql
