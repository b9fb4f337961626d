#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::callbacks {

// One callback to make: a finished submission's result, for its URL.
struct Delivery {
    std::int64_t key = 0;  // the schedule's own handle on it
    std::string id;        // the submission's
    std::string url;
    int attempts = 0;  // made before this one
    // The result as GET /api/result/{id} answers it; none when the record is gone.
    std::optional<std::string> body;
};

// Where the deliverers take their work from and say how each attempt went. Every operation may
// be called from any thread. A taken delivery is the taker's until it calls Finish, Retry or
// Release with it.
class DeliverySchedule {
  public:
    virtual ~DeliverySchedule() = default;

    // Takes the delivery due first, waiting at most `wait` for one; none when nothing came due
    // by then, or once closed.
    virtual std::optional<Delivery> Take(std::chrono::milliseconds wait) = 0;
    // It is done with: delivered, or given up.
    virtual void Finish(const Delivery& delivery) = 0;
    // One attempt more (this one counted) after `delay`.
    virtual void Retry(const Delivery& delivery, std::chrono::nanoseconds delay) = 0;
    // Not attempted (the deliverers are stopping): it stays due for whoever takes it next.
    virtual void Release(const Delivery& delivery) = 0;
    // Something may have come due: a waiting Take looks again.
    virtual void Wake() {}
    // Ends every wait in Take, now and later.
    virtual void Close() = 0;
};

}  // namespace tavrel::callbacks
