#include "utils/unique_fd.hpp"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "utils/event_fd.hpp"
#include "utils/strings.hpp"
#include "utils/system_error.hpp"

namespace tavrel::utils {

std::string SystemErrorText(int err) {
    // strerrordesc_np, unlike strerror, never shares a buffer between threads.
    const char* description = strerrordesc_np(err);
    return LowerFirst(description == nullptr ? "errno " + std::to_string(err) : description);
}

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

Result<EventFd> EventFd::Make() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid()) {
        return Error{"eventfd: " + SystemErrorText(errno)};
    }
    return EventFd(std::move(fd));
}

void EventFd::Raise() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

}  // namespace tavrel::utils
