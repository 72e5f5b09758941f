// Reading an input file whole, the way every stage of the build takes it.
#pragma once

#include <filesystem>

#include "format/bytes.h"

namespace ql::qlbuild {

// The file's bytes, read by read(2) into one buffer of its size; a file
// that grows while it is read is taken to its end. Throws BuildError when
// it cannot be read.
builder::Bytes readFileBytes(const std::filesystem::path& path);

}  // namespace ql::qlbuild
