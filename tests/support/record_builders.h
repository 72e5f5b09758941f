// Shortcuts from file contents to complete records, so that tests and the
// builder describe a patch by its file versions instead of by stored fields.
// The results are plain models: callers may still change any field.
#pragma once

#include <string>
#include <vector>

#include "format/bytes.h"
#include "format/container_writer.h"
#include "support/simple_delta_encoder.h"

namespace ql::builder {

// An Update record for `fileName` that brings any of `earlierVersions`
// (oldest first) to `newVersion` through a chain of deltas: candidate i
// carries the delta from version i to version i + 1, the last one the delta
// to `newVersion`. CRCs and sizes are filled in; no regions are excluded.
UpdateRecord makeUpdateRecord(std::string fileName, const std::vector<Bytes>& earlierVersions,
                              const Bytes& newVersion, const EncodeOptions& options = {});

// Regions to leave out of the checksums of an Update record: `newRegion` of
// the new version, and one `sourceRegion` per earlier version.
struct RecordRegions {
  ExcludedRegion newRegion;
  std::vector<ExcludedRegion> sourceRegions;
};

// As above, with `kUpdateHasRegions` set and every CRC taken over the bytes outside
// its region. `newCrc` leaves `newRegion` out as well, which is what the
// already-updated test compares it with.
UpdateRecord makeUpdateRecord(std::string fileName, const std::vector<Bytes>& earlierVersions,
                              const Bytes& newVersion, const RecordRegions& regions,
                              const EncodeOptions& options = {});

// A NewFile record storing `data` whole.
NewFileRecord makeNewFileRecord(std::string fileName, Bytes data, uint32_t newTimeStamp = 0);

}  // namespace ql::builder
