#pragma once

#include <string>

namespace tavrel::utils {

// The system's description of `err`, its first letter in lower case, as error texts read.
std::string SystemErrorText(int err);

}  // namespace tavrel::utils
