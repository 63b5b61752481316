#include "vellix/service/web_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <deque>

#include "vellix/service/paced_stream.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace websocket = beast::websocket;

namespace {

template <class S>
class WebSession final : public Session {
public:
    // A write that has not finished after this long means a listener that takes nothing.
    static constexpr auto write_limit = std::chrono::seconds(15);
    // An ended session's connection is closed after this long whatever its writes are doing.
    static constexpr auto close_limit = std::chrono::seconds(1);
    // Bytes waiting to be written beyond which droppable frames (waterfall rows) are left
    // out, and beyond which the listener, who takes nothing, is let go.
    static constexpr std::uint64_t droppable_queue_bytes = 200000;
    static constexpr std::uint64_t queue_bytes = 2000000;
    static constexpr int listener_buffer_bytes = 2 * 1024 * 1024;

    WebSession(Service& service, S&& stream, std::string address, std::shared_ptr<Slot> slot, bool local_page,
               std::shared_ptr<asio::ssl::context> tls)
        : Session(service, std::move(address), false, std::move(slot), local_page),
          ws_(std::move(stream),
              [budget = &service.budget, clock = &service.clock, group = this->group](std::size_t bytes) {
                  return budget->charge(Work::websocket_bytes, group, static_cast<double>(bytes), clock->now());
              }),
          tls_context_(std::move(tls)),
          write_timer_(ws_.get_executor()),
          close_timer_(ws_.get_executor()),
          control_{service.budget.table().control_frames.burst, this->service.clock.now()} {}

    void start(Request request) {
        beast::get_lowest_layer(ws_).expires_never();
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
        // A listener's stream gets the room a page's files did not need.
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(listener_buffer_bytes),
                                                         ignored);
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = std::chrono::seconds(30);
        limits.idle_timeout = std::chrono::seconds(60);
        limits.keep_alive_pings = true;
        ws_.set_option(limits);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "Vellix"); }));
        ws_.read_message_max(signalling_bytes);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) controlled();
        });
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        slot->reached(Progress::asking);
        slot->holder([weak = std::weak_ptr<WebSession>(self)] {
            if (auto s = weak.lock()) {
                if (s->tuned.load() && !s->closing_) s->cool_down();  // a listener that takes nothing
                s->cut();
            }
        });
        ws_.async_accept(request, [self](beast::error_code ec) {
            if (ec) return;
            self->opened();
        });
    }

    void admitted() override { read(); }

    void transport(std::string message, bool binary, bool droppable) override {
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        asio::dispatch(ws_.get_executor(), [self, message = std::move(message), binary, droppable]() mutable {
            self->queue(std::move(message), binary, droppable);
        });
    }

    void end() override {
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        asio::post(ws_.get_executor(), [self] { self->finish(); });
    }

    void going_away() override {
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        asio::post(ws_.get_executor(), [self] {
            self->close_code_ = websocket::close_code::going_away;
            self->finish();
        });
    }

private:
    struct Out {
        std::string data;
        bool binary;
    };

    void read() {
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            // (A message read whole before the connection was cut is not handled.) A peer that
            // has gone gives back its socket and its place now, not when the session's timers end.
            if (ec || self->cut_) {
                self->cut();
                return;
            }
            // Every message is charged, of whatever kind: binary ones are read and dropped.
            self->owe(Work::websocket_message);
            if (self->ws_.got_text()) {
                self->handle(beast::buffers_to_string(self->buffer_.data()));
                self->tuned_in();
            }
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    // A browser sends no pings and answers only the service's own, one in 30 s at most:
    // a connection that sends pings or pongs past this is flooding. It is closed, and its
    // address group waits before it may connect again, so coming back costs it more than
    // it costs the station.
    void controlled() {
        owe(Work::websocket_message);
        if (cut_ || control_.take(service.budget.table().control_frames, service.clock.now())) return;
        service.budget.broke_rules(group, service.clock.now());
        cut();
    }

    void owe(Work work) { ws_.next_layer().owe(service.budget.charge(work, group, 1, service.clock.now())); }

    // A listener who has tuned holds the place further than one who only opened a session.
    void tuned_in() {
        if (tuned_ || closing_) return;
        {
            std::lock_guard hold(saved_lock);
            tuned_ = !tune.empty();
        }
        if (tuned_) slot->reached(Progress::listening);
    }

    void queue(std::string message, bool binary, bool droppable) {
        if (closing_) return;
        // Every message is held to the bound, rows too: a listener who takes only rows would
        // otherwise keep the system's buffers full for as long as its writes allow.
        if (queued_ + unsent() > queue_bytes) {
            cool_down();
            close_peer();
            finish();
            return;
        }
        if (droppable && queued_ > droppable_queue_bytes) return;
        queued_ += message.size();
        out_.push_back({std::move(message), binary});
        if (!writing_) write();
    }

    // What the system still holds of the listener's earlier messages: a listener that takes
    // nothing fills the socket's own buffer (megabytes) before any write here waits.
    // The system is asked every so many messages; in between, the bytes written to it since
    // its answer are counted on top of it (they left the queue above and are in neither
    // count otherwise), so the bound is reached no later than that.
    std::uint64_t unsent() {
        if (unsent_asks_++ % unsent_every == 0) {
            int held = 0;
            const int fd = beast::get_lowest_layer(ws_).socket().native_handle();
            unsent_ = ::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0 ? 0 : static_cast<std::uint64_t>(held);
            unsent_base_ = written_total_;
        }
        return unsent_ + (written_total_ - unsent_base_);
    }

    void write() {
        writing_ = true;
        ws_.binary(out_.front().binary);
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        ++writes_;
        write_began_ = std::chrono::steady_clock::now();
        if (!watching_) watch_write();
        ws_.async_write(asio::buffer(out_.front().data), [self](beast::error_code ec, std::size_t) {
            self->queued_ -= self->out_.front().data.size();
            self->written_total_ += self->out_.front().data.size();
            self->out_.pop_front();
            self->writing_ = false;
            if (self->cut_) return;
            if (ec) {
                self->out_.clear();
                self->queued_ = 0;
                self->close();
            } else if (!self->out_.empty()) {
                self->write();
            } else if (self->closing_) {
                self->close();
            }
        });
    }

    // One timer watches the writes, not one per write (many a second): when it fires, the
    // write it was set for still going means a listener that takes nothing; a later write
    // is given its own time from its start.
    void watch_write() {
        watching_ = true;
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        write_timer_.expires_at(write_began_ + write_limit);
        write_timer_.async_wait([self, which = writes_](beast::error_code ec) {
            self->watching_ = false;
            if (ec || self->cut_ || !self->writing_) return;
            if (which != self->writes_) {
                self->watch_write();
                return;
            }
            self->cool_down();
            self->cut();
        });
    }

    // The session is ending: what is queued is still written, for a second at most.
    void finish() {
        closing_ = true;
        slot->reached(Progress::leaving);
        arm_cut();
        if (!writing_) close();
    }

    void close() {
        closing_ = true;
        slot->reached(Progress::leaving);
        if (closed_) return;
        closed_ = true;
        arm_cut();
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        ws_.async_close(close_code_, [self](beast::error_code) { self->cut(); });
    }

    void arm_cut() {
        if (cut_armed_) return;
        cut_armed_ = true;
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        close_timer_.expires_after(close_limit);
        close_timer_.async_wait([self](beast::error_code ec) {
            if (!ec) self->cut();
        });
    }

    // Closes the socket at once; every pending operation then fails and lets go of the session.
    void cut() {
        if (cut_) return;
        cut_ = true;
        closing_ = true;
        write_timer_.cancel();
        close_timer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        gone_now();
    }

    websocket::stream<PacedStream<S>> ws_;
    std::shared_ptr<asio::ssl::context> tls_context_;
    std::deque<Out> out_;
    std::uint64_t queued_ = 0, writes_ = 0;
    static constexpr std::uint64_t unsent_every = 16;
    std::uint64_t unsent_ = 0, unsent_base_ = 0, unsent_asks_ = 0, written_total_ = 0;
    std::chrono::steady_clock::time_point write_began_{};
    bool writing_ = false;
    bool watching_ = false;  // the write timer is set
    bool closing_ = false;
    bool closed_ = false;
    bool cut_armed_ = false;
    bool cut_ = false;
    bool tuned_ = false;
    websocket::close_code close_code_ = websocket::close_code::normal;
    asio::steady_timer write_timer_, close_timer_;
    WorkBudget::Bucket control_;
    beast::flat_buffer buffer_;
};

template <class S>
void open(Service& service, S&& stream, Request request, std::string address, std::shared_ptr<Slot> slot,
          bool local_page, std::shared_ptr<asio::ssl::context> tls) {
    auto session = std::make_shared<WebSession<S>>(service, std::move(stream), std::move(address), std::move(slot),
                                                   local_page, std::move(tls));
    session->start(std::move(request));
}

}  // namespace

void open_web_session(Service& service, beast::tcp_stream&& stream, Request request, std::string address,
                      std::shared_ptr<Slot> slot, bool local_page) {
    open(service, std::move(stream), std::move(request), std::move(address), std::move(slot), local_page, nullptr);
}

void open_web_session(Service& service, TlsStream&& stream, Request request, std::string address,
                      std::shared_ptr<Slot> slot, bool local_page, std::shared_ptr<asio::ssl::context> tls) {
    open(service, std::move(stream), std::move(request), std::move(address), std::move(slot), local_page,
         std::move(tls));
}

}  // namespace vellix
