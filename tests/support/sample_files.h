// File versions for the process-level tests: texts that differ a little from
// version to version, as real updates do, and the Update records between
// them.
#pragma once

#include <string>
#include <vector>

#include "format/bytes.h"
#include "support/record_builders.h"

namespace ql::testsupport {

// Version `n` of a file of 200 lines; every 37th line names the version.
inline std::string version(int n) {
  std::string text;
  for (int line = 0; line < 200; ++line) {
    text += "line " + std::to_string(line) + " of a file";
    if (line % 37 == 0) text += " changed in version " + std::to_string(n);
    text += "\n";
  }
  return text;
}

// An Update record that brings `name` from any of the `earlier` versions to
// version `newVersion`.
inline builder::UpdateRecord update(const std::string& name, const std::vector<int>& earlier,
                                    int newVersion) {
  std::vector<builder::Bytes> versions;
  for (int n : earlier) versions.push_back(builder::bytesOf(version(n)));
  return builder::makeUpdateRecord(name, versions, builder::bytesOf(version(newVersion)));
}

}  // namespace ql::testsupport
