#include "utils/system_error.hpp"

#include <string.h>

#include "utils/strings.hpp"

namespace tavrel::utils {

std::string SystemErrorText(int err) {
    // strerrordesc_np, unlike strerror, never shares a buffer between threads.
    const char* description = strerrordesc_np(err);
    return LowerFirst(description == nullptr ? "errno " + std::to_string(err) : description);
}

}  // namespace tavrel::utils
