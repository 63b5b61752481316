#pragma once
// A connection's stream as its WebSocket reads it. What each read brings is charged (every
// frame of every opcode is made of these bytes, empty ones too), and a connection whose
// address group is past its budget is not read from until it is out of debt: its frames wait
// in the system's buffers, and the thread that serves everyone goes on with the others. One
// read is one small slice of work (the WebSocket asks for a few kB at a time).
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace vellix {

template <class Next>
class PacedStream {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;
    // `charge`: the bytes a read brought; the seconds to wait before the next read.
    PacedStream(Next&& next, std::function<double(std::size_t)> charge)
        : next_(std::move(next)), timer_(next_.get_executor()), charge_(std::move(charge)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    // Other work charged elsewhere (a whole message, a control frame): the next read waits
    // at least `seconds`.
    void owe(double seconds) { wait_ = std::max(wait_, seconds); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                auto read = [this, into,
                             handler = std::move(handler)](boost::system::error_code ec) mutable {
                    if (ec) {
                        std::move(handler)(ec, std::size_t{0});
                        return;
                    }
                    next_.async_read_some(
                        into, [this, handler = std::move(handler)](boost::system::error_code e,
                                                                   std::size_t n) mutable {
                            if (n > 0) owe(charge_(n));
                            std::move(handler)(e, n);
                        });
                };
                if (wait_ <= 0) {
                    read({});
                    return;
                }
                timer_.expires_after(
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(wait_)));
                wait_ = 0;
                timer_.async_wait(std::move(read));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    Next next_;
    boost::asio::steady_timer timer_;
    std::function<double(std::size_t)> charge_;
    double wait_ = 0;
};

// The WebSocket's closing goes to the stream below.
template <class Next>
void teardown(boost::beast::role_type role, PacedStream<Next>& stream,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, PacedStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace vellix
