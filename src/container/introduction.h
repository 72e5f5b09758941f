// The introduction: the creator's notice and comment at the start of the
// container, and the question whether to go on.
#pragma once

#include <cstdint>

#include "common/code_page_437.h"
#include "container/patch_state.h"

namespace ql {

inline constexpr uint32_t kIntroBufferSize = 1002;


// Reads and shows both texts, then waits for a key or asks the question.
// Returns msg::Ok (go on), msg::NoPatchFile (a text is missing or too
// long), msg::ApplyDenied (declined) or msg::Interrupted (a signal came
// while the texts were shown or the question asked).
MessageCode showIntroduction(ContainerContext& context);

}  // namespace ql
