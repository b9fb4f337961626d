#include "engine/input_queue.hpp"

#include <utility>

namespace tavrel::engine {

InputQueue::InputQueue(std::size_t capacity) : capacity_(capacity) {}

bool InputQueue::TryOffer(std::string item) {
    return Offer(InputItem(std::move(item)));
}

bool InputQueue::TryOfferEnd() {
    return Offer(InputItem::End());
}

bool InputQueue::Offer(InputItem item) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || items_.size() >= capacity_) {
            return false;
        }
        items_.push_back(std::move(item));
    }
    changed_.notify_one();
    return true;
}

std::optional<InputItem> InputQueue::TakeFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
}

std::optional<InputItem> InputQueue::TryTake() {
    std::lock_guard lock(mutex_);
    return PopLocked();
}

void InputQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool InputQueue::IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t InputQueue::Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::optional<InputItem> InputQueue::PopLocked() {
    if (items_.empty()) {
        return std::nullopt;
    }
    std::optional<InputItem> out(std::move(items_.front()));
    items_.pop_front();
    return out;
}

}  // namespace tavrel::engine
