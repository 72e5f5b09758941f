// The record of one name of the trees: what it is in every version, and
// the Update, NewFile or Obsolete record that brings the old versions to
// the new one, every delta verified with the applier's own decoder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "format/container_writer.h"
#include "qlbuild/delta_encoder.h"
#include "qlbuild/delta_verifier.h"
#include "qlbuild/patch_builder.h"
#include "qlbuild/tree_scan.h"

namespace ql::qlbuild {

// The versions of one name across the trees.
struct FileVersions {
  std::string name;
  const ScannedFile* fresh = nullptr;
  std::vector<const ScannedFile*> old;  // one per old tree, null where absent
  // Whether the target's applier reads steps through a reference transform
  // (code_transform.h); without, every delta is a plain one.
  bool codeTransforms = true;
  // Whether its inserted code may be filtered as well (code_filter_choice.h).
  bool codeFilter = true;
};

// Every name of any tree, in name order.
std::vector<FileVersions> collectNames(const std::vector<ScannedTree>& oldTrees, const ScannedTree& newTree);

// The record for one name, or none when every old version already is the
// new one; `summary` counts it. Throws BuildError when a delta fails its
// verification. Every delta is encoded with `encoder`.
std::optional<builder::Record> recordFor(DeltaVerifier& verifier, const FileVersions& versions,
                                         BuildSummary& summary, const EncoderOptions& encoder);

// Puts the small records in the order they pack smallest in: the
// updates, the new files, then the obsolete files, each kind by what it
// carries (each candidate's streams in stored order, a new file's data),
// names breaking ties. Records whose deltas start alike (a tree's many
// files with the same small change) then lie side by side, where the
// payload's encoder finds one in the other at a short distance. Only the
// small records between two large ones change places among themselves: a
// large record keeps its place and its position in the container, so
// that the payload's parts cut its delta where they would in name order
// (moving a library's delta by a 22 KB record made the libreoffice tree's
// payload 984 bytes larger, a few hundred bytes moved among openjdk's
// deltas 891 bytes).
void orderForPacking(std::vector<builder::Record>& records);

}  // namespace ql::qlbuild
