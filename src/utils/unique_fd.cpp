/*
 * Move assignment closes the old descriptor before taking the new one; -1 means empty, so
 * repeating reset() does nothing.
 */
#include "utils/unique_fd.hpp"

#include <unistd.h>

namespace tavrel::utils {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace tavrel::utils
