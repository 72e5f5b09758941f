#include "support/record_builders.h"

#include <stdexcept>

#include "format/crc.h"

namespace ql::builder {

// The applier identifies the file on disk as one of the candidates and then
// runs every later delta, so each delta's output must be the next
// candidate's source exactly; encodeSimpleDelta guarantees that.
UpdateRecord makeUpdateRecord(std::string fileName, const std::vector<Bytes>& earlierVersions,
                              const Bytes& newVersion, const EncodeOptions& options) {
  UpdateRecord record;
  record.fileName = std::move(fileName);
  if (newVersion.size() > 0xFFFFFFFFu) throw std::invalid_argument("new version beyond 32 bits");
  record.newSize = static_cast<uint32_t>(newVersion.size());
  record.newCrc = rawCrc(newVersion);
  for (size_t i = 0; i < earlierVersions.size(); ++i) {
    const Bytes& next = i + 1 < earlierVersions.size() ? earlierVersions[i + 1] : newVersion;
    record.candidates.push_back(toCandidate(encodeSimpleDelta(earlierVersions[i], next, options)));
  }
  return record;
}

// Regions only change checksums; the deltas still carry every byte.
UpdateRecord makeUpdateRecord(std::string fileName, const std::vector<Bytes>& earlierVersions,
                              const Bytes& newVersion, const RecordRegions& regions, const EncodeOptions& options) {
  if (regions.sourceRegions.size() != earlierVersions.size()) {
    throw std::invalid_argument("one sourceRegion per earlier version is needed");
  }
  UpdateRecord record = makeUpdateRecord(std::move(fileName), earlierVersions, newVersion, options);
  record.updateFlags |= kUpdateHasRegions;
  record.newRegion = regions.newRegion;
  record.newCrc = rawCrcExcluding(newVersion, regions.newRegion.start, regions.newRegion.length);
  for (size_t i = 0; i < earlierVersions.size(); ++i) {
    const ExcludedRegion& region = regions.sourceRegions[i];
    record.candidates[i].sourceRegion = region;
    record.candidates[i].sourceCrc = rawCrcExcluding(earlierVersions[i], region.start, region.length);
  }
  return record;
}

// Trivial, but keeps test code at the level of file contents.
NewFileRecord makeNewFileRecord(std::string fileName, Bytes data, uint32_t newTimeStamp) {
  NewFileRecord record;
  record.fileName = std::move(fileName);
  record.newTimeStamp = newTimeStamp;
  record.data = std::move(data);
  return record;
}

}  // namespace ql::builder
