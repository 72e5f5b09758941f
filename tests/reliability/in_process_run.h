// Shared by the reliability tests: sample file versions and a whole applier
// run in-process on the scripted host against a scratch tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "format/bytes.h"
#include "support/record_builders.h"
#include "support/scripted_platform.h"
#include "app/entry.h"
#include "support/patch_file.h"
#include "support/scratch_dir.h"

namespace ql::reliability {

using builder::bytesOf;

// Versions of a file that differ a little, as real updates do.
inline std::string version(const std::string& name, int n) {
  std::string text;
  for (int line = 0; line < 60; ++line) {
    text += name + " line " + std::to_string(line);
    if (line % 11 == n % 11) text += " changed in version " + std::to_string(n);
    text += "\n";
  }
  return text;
}

// An Update record bringing any of the `earlier` versions to version `n`.
inline builder::UpdateRecord update(const std::string& name, const std::vector<int>& earlier,
                                    int n) {
  std::vector<testsupport::Bytes> versions;
  for (int v : earlier) versions.push_back(bytesOf(version(name, v)));
  return builder::makeUpdateRecord(name, versions, bytesOf(version(name, n)));
}

inline builder::NewFileRecord newFile(const std::string& name, int n) {
  return builder::makeNewFileRecord(name, bytesOf(version(name, n)), 0x58A36000);
}

// A patch of one root holding `records`, with `comment` (none where it is
// empty), written to dir/UPDATE.EXE; it asks its question only where `asks`.
inline std::filesystem::path oneRootPatch(const std::filesystem::path& dir, const std::string& comment,
                                          std::vector<builder::Record> records, bool asks = false) {
  builder::ContainerModel model;
  model.text = bytesOf("Sample update");
  model.comment = bytesOf(comment);
  model.roots.resize(1);
  model.roots[0].records = std::move(records);
  builder::PayloadOptions options;
  options.noConfirmation = !asks;
  return testsupport::buildPatchFile(dir, "UPDATE.EXE", model, options);
}

// A patch of two roots: A.TXT 1 -> 2 in the first, B.TXT 1 -> 2 in the
// second with its own backup folder SAVED, so that a fault can hit one root
// while the other is done. No question is asked.
inline std::filesystem::path twoRootPatch(const std::filesystem::path& dir, const std::string& comment) {
  builder::ContainerModel model;
  model.text = bytesOf("Sample update");
  model.comment = bytesOf(comment);
  model.roots.resize(2);
  model.roots[0].records = {update("A.TXT", {1}, 2)};
  model.roots[1].backupFolderName = "SAVED";
  model.roots[1].records = {update("B.TXT", {1}, 2)};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  return testsupport::buildPatchFile(dir, "UPDATE.EXE", model, options);
}

using testsupport::slashed;

inline std::string dosPath(const std::filesystem::path& path) { return testsupport::backslashed(path.string()); }

// What runInProcess returns for a run that the host stopped dead.
inline constexpr int kCrashed = -2;

// Runs the patch file `own` against `target` on `host`; returns the status.
inline int runInProcess(ScriptedPlatform& host, const std::filesystem::path& own,
                        const std::filesystem::path& target) {
  const std::string targetArgument = dosPath(target);
  const std::string ownPath = dosPath(own);
  const char* argv[] = {targetArgument.c_str()};
  try {
    runApplier(host, ownPath.c_str(), CommandLine{1, argv});
  } catch (const ProcessExit& exit) {
    return exit.status;
  } catch (const ProcessCrash&) {
    return kCrashed;
  }
  return -1;
}

}  // namespace ql::reliability
