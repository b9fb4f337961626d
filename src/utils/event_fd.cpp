/*
 * Wraps an eventfd whose counter starts at zero and is not read here, so a raise leaves it
 * readable.
 */
#include "utils/event_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "utils/system_error.hpp"

namespace tavrel::utils {

Result<EventFd> EventFd::Make() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid()) {
        return Error{"eventfd: " + SystemErrorText(errno)};
    }
    return EventFd(std::move(fd));
}

void EventFd::Raise() const {
    // A full counter refuses the write, but is readable already.
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

}  // namespace tavrel::utils
