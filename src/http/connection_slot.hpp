#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace tavrel::http {

// One place among the server's bounded open connections, given back when the slot is destroyed
// or reset. It travels with the connection: a connection taken over for an upgrade keeps its
// place while the upgraded stream lives. The count is shared, so a slot may outlive the server.
class ConnectionSlot {
  public:
    using Count = std::atomic<std::size_t>;

    ConnectionSlot() = default;
    // Holds one place already counted in `open`.
    explicit ConnectionSlot(std::shared_ptr<Count> open) : open_(std::move(open)) {}
    ~ConnectionSlot() { reset(); }
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            reset();
            open_ = std::move(other.open_);
        }
        return *this;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    void reset() {
        if (open_) {
            open_->fetch_sub(1);
            open_.reset();
        }
    }

  private:
    std::shared_ptr<Count> open_;
};

}  // namespace tavrel::http
