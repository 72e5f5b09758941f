// The reference transform of one delta step, as the applier holds it while
// the step is decoded (common/reference_transform.h). Only hosts that
// transform references keep a table of any size.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/reference_transform.h"
#include "platform/target_limits.h"

namespace ql {

inline constexpr uint32_t kHeldReferenceRanges = kHostTransformsReferences ? kMaxReferenceRanges : 1;

struct StepTransform {
  uint8_t kind = 0;  // 0: the step has no map
  uint8_t insertFilter = kInsertFilterNone;
  uint32_t sourceSize = 0;
  uint32_t targetSize = 0;
  uint32_t rangeCount = 0;
  ReferenceRange ranges[kHeldReferenceRanges];
};

// How a step's transform reaches the decoder: a pointer where the host has
// the view, nothing (and no room) where it has not.
struct NoStepTransform {};
using StepTransformLink = std::conditional_t<kHostTransformsReferences, const StepTransform*, NoStepTransform>;

}  // namespace ql
