#pragma once

#include <string>

#include "utils/result.hpp"

namespace tavrel::utils {

// A random version-4 UUID in its 36-character lower-case text form, drawn from the operating
// system's random source; an error when that source fails.
Result<std::string> NewUUID();

}  // namespace tavrel::utils
