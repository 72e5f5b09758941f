// The one failure qlbuild reports to its user: bad input or a patch it could
// not prove correct. Its message is complete and printed as it is.
#pragma once

#include <stdexcept>

namespace ql::qlbuild {

class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ql::qlbuild
