// Writing the finished patch: checked by reading it back, and put in place
// whole or not at all.
#pragma once

#include <filesystem>
#include <functional>

#include "format/bytes.h"
#include "format/container_writer.h"

namespace ql::qlbuild {

// Reads the written patch back the way --list does, through the applier's
// own reader, and compares it with the records it was built from: a
// serialiser fault shows here, not on the user's machine.
void checkReadBack(const std::filesystem::path& patch, const builder::ContainerModel& model);

// Writes `bytes` to a temporary file beside `output`, lets `check` read it,
// then renames it into place: readers never see a half-written or
// unchecked patch, and a failed run leaves nothing behind. An existing
// `output` is replaced only with `force`.
void writeAtomically(const std::filesystem::path& output, const builder::Bytes& bytes, bool force,
                     const std::function<void(const std::filesystem::path&)>& check);

}  // namespace ql::qlbuild
