#pragma once

#include "utils/result.hpp"
#include "utils/unique_fd.hpp"

namespace tavrel::utils {

// A non-blocking eventfd used as a signal: readable from the first Raise on, for as many
// threads as poll it, so that one Raise tells every one of them to stop.
class EventFd {
  public:
    // Fails with "eventfd: " and the system's description.
    static Result<EventFd> Make();

    void Raise() const;
    int Fd() const { return fd_.get(); }

  private:
    explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tavrel::utils
