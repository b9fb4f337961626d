#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "store/call_pool.hpp"
#include "utils/result.hpp"

namespace tavrel::api {

// Runs `fn` (which returns a Result and may wait on the database) on a thread of `pool` and
// resumes the calling coroutine on its own executor with what it returned, without holding the
// I/O thread meanwhile; with no pool (the store in memory, which never waits on I/O) it runs
// inline. When the pool refuses the call ("Database busy") or the call waited too long for a
// thread ("Database unavailable"), `fn` does not run and that error is returned. `fn` runs on
// another thread while the coroutine is suspended: it must hold its data by value (or refer to
// what outlives the call), never to the coroutine's frame. The caller's I/O context must outlive
// the pool's calls.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> StoreCall(
    store::CallPool* pool, Fn fn,
    store::CallPool::Admission admission = store::CallPool::Admission::kBounded) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<Fn&>;
    if (pool == nullptr) {
        co_return fn();
    }
    auto home = co_await asio::this_coro::executor;
    std::optional<R> outcome;  // written on `home`, just before this frame resumes
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            auto resume = std::make_shared<decltype(handler)>(std::move(handler));
            auto posted = pool->Post(
                [fn = std::move(fn), resume, home, &outcome](Result<void> start) mutable {
                    R result = start ? fn() : R(start.error());
                    asio::post(home, [resume, &outcome, result = std::move(result)]() mutable {
                        outcome.emplace(std::move(result));
                        (*resume)();
                    });
                },
                admission);
            if (!posted) {
                asio::post(home, [resume, &outcome, error = posted.error()]() mutable {
                    outcome.emplace(std::move(error));
                    (*resume)();
                });
            }
        },
        asio::use_awaitable);
    co_return std::move(*outcome);
}

}  // namespace tavrel::api
