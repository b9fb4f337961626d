#pragma once

#include <cstdint>
#include <string>

namespace tavrel::testing {

// A client with a receive buffer of a few KiB that sends one request and never reads: once its
// buffer and the server's are full, the server's write of a large reply stalls.
class NonReadingClient {
  public:
    NonReadingClient(std::uint16_t port, const std::string& request);
    ~NonReadingClient();
    NonReadingClient(const NonReadingClient&) = delete;
    NonReadingClient& operator=(const NonReadingClient&) = delete;

    // The status of the reply that has begun to arrive (looked at, not read), or 0.
    int status() const;

  private:
    int fd_ = -1;
};

}  // namespace tavrel::testing
