// Building the records of many files at once: the order they start in, the
// memory they may take together and the workers they run on.
#pragma once

#include <optional>
#include <vector>

#include "format/container_writer.h"
#include "qlbuild/file_records.h"
#include "qlbuild/patch_builder.h"

namespace ql::qlbuild {

// The files' records, each into its own slot, on `jobs` workers; the largest
// files start first so that none is left running alone at the end. Every
// record is the same whichever worker makes it, and the encoder's own
// threads do not change a delta either, so the patch does not depend on the
// number of jobs. Progress counts files as they finish, under a lock.
// `estimates`: the payload's codec, by which the encoder ranks its choices.
void buildInParallel(const std::vector<FileVersions>& names, const BuildOptions& options, EstimateCodec estimates,
                     BuildSummary& summary, std::vector<std::optional<builder::Record>>& found,
                     const ProgressFn& progress);

}  // namespace ql::qlbuild
