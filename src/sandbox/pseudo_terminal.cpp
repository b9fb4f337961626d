#include "sandbox/pseudo_terminal.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "utils/system_error.hpp"

namespace tavrel::sandbox {

using utils::SystemErrorText;

Result<PseudoTerminal> PseudoTerminal::Open(WindowSize size) {
    // No controlling terminal for this process; the child acquires the replica as its own.
    utils::UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!primary.valid()) {
        return Error{"posix_openpt: " + SystemErrorText(errno)};
    }
    if (::grantpt(primary.get()) != 0) {
        return Error{"grantpt: " + SystemErrorText(errno)};
    }
    if (::unlockpt(primary.get()) != 0) {
        return Error{"unlockpt: " + SystemErrorText(errno)};
    }
    std::array<char, 128> path{};
    if (const int rc = ::ptsname_r(primary.get(), path.data(), path.size()); rc != 0) {
        return Error{"ptsname: " + SystemErrorText(rc)};
    }
    // Raw from the start: the client makes it raw itself, but only some time after it starts,
    // and what is typed before would be echoed and line-edited here as well as in the container
    // (whose terminal does that once).
    termios modes{};
    if (::tcgetattr(primary.get(), &modes) != 0) {
        return Error{"tcgetattr: " + SystemErrorText(errno)};
    }
    ::cfmakeraw(&modes);
    if (::tcsetattr(primary.get(), TCSANOW, &modes) != 0) {
        return Error{"tcsetattr: " + SystemErrorText(errno)};
    }
    if (auto sized = SetWindowSize(primary.get(), size); !sized) {
        return sized.error();
    }
    return PseudoTerminal{std::move(primary), std::string(path.data())};
}

Result<void> SetWindowSize(int primaryFd, WindowSize size) {
    const winsize window{size.rows, size.cols, 0, 0};
    if (::ioctl(primaryFd, TIOCSWINSZ, &window) != 0) {
        return Error{"window size: " + SystemErrorText(errno)};
    }
    return {};
}

}  // namespace tavrel::sandbox
