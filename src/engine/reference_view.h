// The corrected view of a delta step's source: the old file as the
// reference scanner rewrites it for the step's map
// (common/reference_transform.h). The decoder reads the source part of its
// reference space through it when the step carries a transform.
//
// The view holds a few blocks of kReferenceBlockSize bytes, corrected, and
// the changes that the correction of every block it has scanned made; a
// read takes what it needs block by block, so any range comes out the same
// whether it is read whole or in pieces. Nothing is allocated.
#pragma once

#include <cstdint>
#include <type_traits>

#include "container/step_transform.h"
#include "dosfs/file_pool.h"
#include "engine/reference_scanner.h"
#include "engine/scan_ahead.h"
#include "platform/target_limits.h"

namespace ql {

class ReferenceView {
 public:
  // Fixes the view on an open source of `sourceSize` bytes. False when the
  // transform was made for another source: another size, another kind of
  // executable, a map past its image, or another length of the version
  // made.
  bool start(FilePool& pool, FileHandle source, uint32_t sourceSize, uint32_t targetSize,
             const StepTransform& transform);

  // Fills `buffer` with `count` corrected bytes of the source from
  // `position`; the range lies inside the source. False when the file
  // cannot be read.
  bool read(uint8_t* buffer, uint32_t position, uint32_t count);

  // Whether start() took a transform.
  bool active() const { return active_; }

 private:
  // Corrects `block` into its slot, unless the slot holds it already; the
  // slot's bytes.
  const uint8_t* load(uint32_t block);
  // Corrects the block's bytes as read: by the changes recorded of it, or
  // by a scan that records them.
  void correct(uint32_t block, uint8_t* bytes, uint32_t count);
  // The scan's sink: appends one change to the record.
  static void record(void* context, uint32_t place, uint8_t width, int64_t delta);
  // Empties the record, when a step starts and when it is full.
  void forgetChanges();
  // Records the changes a helper found in `block`, if they fit.
  void keepChanges(uint32_t block, const BlockChanges& changes);

  FilePool* pool_ = nullptr;
  FileHandle source_ = 0;
  uint32_t sourceSize_ = 0;
  ReferenceMap map_;
  // Buckets of the map's index: with one or two ranges to a bucket, the
  // shift of a reference's target takes a step or two, not a search of
  // thousands of ranges.
  static constexpr uint32_t kMapBuckets = 32768;
  uint16_t mapIndex_[kMapBuckets + 1];
  ImageLayout layout_;
  // A delta's copies come back to the stretches they left: blocks are kept
  // in slots by their number, so that going back and forth between a few
  // places costs neither a read nor a correction.
  static constexpr uint32_t kSlots = 8;
  uint32_t cached_[kSlots];  // the block in each slot, UINT32_MAX for none
  bool active_ = false;
  uint8_t blocks_[kSlots][kReferenceBlockSize];
  // A delta that reads its source in short scattered copies comes back to
  // far more blocks than the slots hold: each block's changes are kept
  // once it has been scanned, in the room the host lends, each change in
  // the form encodeChange gives it.
  static constexpr uint32_t kNotRecorded = UINT32_MAX;
  uint32_t changesUsed_ = 0;
  uint32_t recordingStart_ = 0;  // the block being scanned
  bool recordFull_ = false;      // a change of it found no room
  ViewRecordArea* record_ = nullptr;  // lent by the host, or null
  // Last, so that the helpers stop before what they read goes.
  ScanAhead ahead_;
};

// The stand-in of hosts without transforms: it takes none.
struct NoReferenceView {
  bool start(FilePool&, FileHandle, uint32_t, uint32_t, const StepTransform&) { return false; }
  bool read(uint8_t*, uint32_t, uint32_t) { return false; }
  static constexpr bool active() { return false; }
};

using SourceView = std::conditional_t<kHostTransformsReferences, ReferenceView, NoReferenceView>;

}  // namespace ql
