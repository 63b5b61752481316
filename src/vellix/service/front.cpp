#include "vellix/service/front.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/owner.hpp"
#include "vellix/common/text.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool loopback_text(const std::string& a) { return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1"; }

bool forwarded(const Request& r) {
    for (const char* f : {"Forwarded", "X-Forwarded-For", "X-Real-IP", "X-Forwarded-Host", "Via"})
        if (r.find(f) != r.end()) return true;
    return false;
}

// The redirect to HTTPS for a plain request, when one is due; empty otherwise.
std::string redirect_for(Service& service, const Request& r) {
    std::string host(r[http::field::host]), port;
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    for (auto& c : host) c = static_cast<char>(std::tolower(c));
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "";
    std::string target(r.target());
    if (target.empty() || target[0] != '/' || target.rfind("/vellix/", 0) == 0) return "";
    auto https = service.https.certificate();
    double now = static_cast<double>(std::time(nullptr));
    if (!https.context || !(now < https.not_after) || host != https.name) return "";
    return "https://" + https.name + (port.empty() ? "" : ":" + port) + target;
}

bool is_upgrade(const Request& r) { return r.version() >= 11 && websocket::is_upgrade(r); }

// ---- WebSocket listener sessions ----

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
    // Pings and pongs a listener may send: a few at once, then one a second.
    static constexpr ArrivalBudget::Rate control_frames{1, 20};

    WebSession(Service& service, S&& stream, std::string address, std::shared_ptr<Slot> slot, bool local_page,
               std::shared_ptr<asio::ssl::context> tls)
        : Session(service, std::move(address), false, std::move(slot), local_page),
          ws_(std::move(stream)),
          tls_context_(std::move(tls)),
          write_timer_(ws_.get_executor()),
          close_timer_(ws_.get_executor()),
          control_{control_frames.burst, this->service.clock.now()} {}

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
            // (A message read whole before the connection was cut is not handled.)
            if (ec || self->cut_) {
                self->gone_now();
                return;
            }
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
        if (cut_ || control_.take(control_frames, service.clock.now())) return;
        service.arrivals.broke_rules(group, service.clock.now());
        cut();
    }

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
    std::uint64_t unsent() {
        int held = 0;
        if (::ioctl(beast::get_lowest_layer(ws_).socket().native_handle(), SIOCOUTQ, &held) != 0 || held < 0) return 0;
        return static_cast<std::uint64_t>(held);
    }

    void write() {
        writing_ = true;
        ws_.binary(out_.front().binary);
        auto self = std::static_pointer_cast<WebSession>(shared_from_this());
        std::uint64_t which = ++writes_;
        write_timer_.expires_after(write_limit);
        write_timer_.async_wait([self, which](beast::error_code ec) {
            if (!ec && self->writing_ && which == self->writes_) {
                self->cool_down();
                self->cut();
            }
        });
        ws_.async_write(asio::buffer(out_.front().data), [self](beast::error_code ec, std::size_t) {
            self->write_timer_.cancel();
            self->queued_ -= self->out_.front().data.size();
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

    websocket::stream<S> ws_;
    std::shared_ptr<asio::ssl::context> tls_context_;
    std::deque<Out> out_;
    std::uint64_t queued_ = 0, writes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool cut_armed_ = false;
    bool cut_ = false;
    bool tuned_ = false;
    websocket::close_code close_code_ = websocket::close_code::normal;
    asio::steady_timer write_timer_, close_timer_;
    ArrivalBudget::Bucket control_;
    beast::flat_buffer buffer_;
};

// ---- HTTP connections ----

// Over HTTPS a visitor's later visits are never made over plain HTTP again.
constexpr const char* strict_transport = "max-age=63072000";

template <class S>
class Connection : public std::enable_shared_from_this<Connection<S>> {
public:
    Connection(Service& service, S&& stream, beast::flat_buffer&& buffer, std::string address, std::shared_ptr<Slot> slot,
               std::shared_ptr<asio::ssl::context> tls)
        : service_(service),
          stream_(std::move(stream)),
          buffer_(std::move(buffer)),
          address_(std::move(address)),
          slot_(std::move(slot)),
          tls_(std::move(tls)) {}

    void read() {
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(4096);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(15));
        auto self = this->shared_from_this();
        if (!held_) {
            held_ = true;
            slot_->holder([weak = std::weak_ptr<Connection>(self)] {
                if (auto c = weak.lock()) c->drop();
            });
        }
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
            if (ec) {
                // Dropped without an answer; TLS still says goodbye, so a client that simply
                // closed keeps its session for the next visit.
                if constexpr (!plain) self->finish();
                return;
            }
            self->got();
        });
    }

private:
    static constexpr bool plain = std::is_same_v<S, beast::tcp_stream>;

    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void got() {
        request_ = parser_->release();
        parser_.reset();
        slot_->reached(served_ ? Progress::served : Progress::asking);
        const Request& r = request_;
        if (is_upgrade(r)) {
            std::string target(r.target());
            if (target.rfind("/ws", 0) == 0 && same_origin(r)) {
                bool local = loopback_text(address_) && target.find("local=1") != std::string::npos && !forwarded(r);
                auto session = std::make_shared<WebSession<S>>(service_, std::move(stream_), address_,
                                                               std::move(slot_), local, tls_);
                session->start(std::move(request_));
                return;
            }
            Answer a = reply(r, http::status::forbidden, "Forbidden\n", "text/plain");
            a.keep_alive(false);
            write(std::move(a));
            return;
        }
        if constexpr (plain) {
            std::string location = redirect_for(service_, r);
            if (!location.empty()) {
                Answer a = reply(r, http::status::found, "", "text/plain");
                a.set(http::field::location, location);
                write(std::move(a));
                return;
            }
        }
        // The answer (a file read, perhaps) is made off the network loop.
        auto self = this->shared_from_this();
        asio::post(service_.file_readers, [self] {
            Answer a = public_reply(self->service_, self->request_, address_group(self->address_));
            asio::post(self->stream_.get_executor(), [self, a = std::move(a)]() mutable { self->write(std::move(a)); });
        });
    }

    void write(Answer answer) {
        answer_ = std::make_shared<Answer>(std::move(answer));
        if constexpr (!plain) answer_->set("Strict-Transport-Security", strict_transport);
        bool head = request_.method() == http::verb::head;
        auto self = this->shared_from_this();
        auto done = [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->served_ = true;
            self->slot_->reached(Progress::served);
            if (self->answer_->keep_alive()) {
                self->read();
                return;
            }
            self->finish();
        };
        if (head) {
            auto size = answer_->body().size();
            answer_->body().clear();
            answer_->content_length(size);
            header_ = std::make_shared<http::response_serializer<http::string_body>>(*answer_);
            http::async_write_header(stream_, *header_, done);
        } else {
            http::async_write(stream_, *answer_, done);
        }
    }

    // The last answer is out: TLS says so with its close_notify (so the client keeps its
    // session for the next visit), then the socket is shut in both directions.
    void finish() {
        if (slot_) slot_->reached(Progress::leaving);
        auto shut = [self = this->shared_from_this()] {
            beast::error_code ignored;
            beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        };
        if constexpr (plain) {
            shut();
        } else {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([shut](beast::error_code) { shut(); });
        }
    }

    Service& service_;
    S stream_;
    beast::flat_buffer buffer_;
    std::string address_;
    std::shared_ptr<Slot> slot_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::shared_ptr<Answer> answer_;
    std::shared_ptr<http::response_serializer<http::string_body>> header_;
    bool held_ = false;    // the slot drops this connection
    bool served_ = false;  // an answer has been written
};

// ---- A connection whose protocol is not known yet ----

class Arrival : public std::enable_shared_from_this<Arrival> {
public:
    Arrival(Service& service, tcp::socket socket, std::string address, std::shared_ptr<Slot> slot)
        : service_(service),
          stream_(std::move(socket)),
          address_(std::move(address)),
          slot_(std::move(slot)) {}

    void start() {
        stream_.expires_after(std::chrono::seconds(15));
        std::weak_ptr<Arrival> weak = shared_from_this();
        slot_->holder([weak] {
            if (auto a = weak.lock()) {
                beast::error_code ignored;
                a->stream_.socket().close(ignored);
            }
        });
        sniff();
    }

private:
    // A TLS record header of the handshake type: 0x16, then major version 3.
    // At most five bytes are read before the choice; all of them go on to the parser or the handshake.
    void sniff() {
        auto have = buffer_.size();
        if (have >= 1 && static_cast<unsigned char>(static_cast<const char*>(buffer_.data().data())[0]) != 0x16) {
            plain();
            return;
        }
        if (have >= 2) {
            auto byte1 = static_cast<unsigned char>(static_cast<const char*>(buffer_.data().data())[1]);
            if (byte1 != 0x03) {
                plain();
                return;
            }
            if (have >= 5) {
                tls();
                return;
            }
        }
        auto self = shared_from_this();
        stream_.async_read_some(buffer_.prepare(5 - have), [self](beast::error_code ec, std::size_t n) {
            if (ec) return;
            self->buffer_.commit(n);
            self->sniff();
        });
    }

    void plain() {
        auto c = std::make_shared<Connection<beast::tcp_stream>>(service_, std::move(stream_), std::move(buffer_),
                                                                 address_, std::move(slot_), nullptr);
        c->read();
    }

    // The handshake's cryptography runs on the handshake thread: every step of it runs on a
    // strand there, and only the socket's waiting stays with the network loop. A group past
    // its budget is refused before anything is done for it.
    void tls() {
        std::shared_ptr<asio::ssl::context> context = service_.https.certificate().context;
        if (!context || !service_.arrivals.handshake(slot_->group, service_.clock.now())) return;
        strand_.emplace(asio::make_strand(service_.handshakes));
        auto self = shared_from_this();
        slot_->holder([weak = std::weak_ptr<Arrival>(self), strand = *strand_] {
            asio::post(strand, [weak] {
                if (auto a = weak.lock()) a->drop_handshake();
            });
        });
        asio::post(*strand_, [self, context = std::move(context)]() mutable { self->handshake(std::move(context)); });
    }

    // On the handshake strand, as everything below.
    void handshake(std::shared_ptr<asio::ssl::context> context) {
        if (dropped_) return;
        tls_ = std::make_shared<TlsStream>(std::move(stream_), *context);
        beast::get_lowest_layer(*tls_).expires_after(std::chrono::seconds(15));
        auto self = shared_from_this();
        // (The default length satisfies the library's check, which asks for a one-argument handler.)
        tls_->async_handshake(asio::ssl::stream_base::server, buffer_.data(),
                              asio::bind_executor(*strand_, [self, context](beast::error_code ec, std::size_t used = 0) {
                                  if (!ec && !self->dropped_) self->handed_on(used, context);
                              }));
    }

    void handed_on(std::size_t used, std::shared_ptr<asio::ssl::context> context) {
        handed_ = true;
        buffer_.consume(used);
        auto c = std::make_shared<Connection<TlsStream>>(service_, std::move(*tls_), std::move(buffer_), address_,
                                                         std::move(slot_), std::move(context));
        asio::post(service_.ioc, [c] { c->read(); });
    }

    void drop_handshake() {
        dropped_ = true;
        beast::error_code ignored;
        if (tls_ && !handed_) beast::get_lowest_layer(*tls_).socket().close(ignored);
    }

    Service& service_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string address_;
    std::shared_ptr<Slot> slot_;
    // Only for TLS: the handshake's strand and stream, and whether the slot dropped it or it
    // went on as a connection.
    std::optional<asio::strand<asio::thread_pool::executor_type>> strand_;
    std::shared_ptr<TlsStream> tls_;
    bool dropped_ = false, handed_ = false;
};

}  // namespace

bool ProbeBudget::allowed(const std::string& group, double now) {
    std::lock_guard hold(lock_);
    auto second = static_cast<std::int64_t>(now);
    if (second != second_) {
        second_ = second;
        counts_.clear();
    }
    return ++counts_[group] <= per_second;
}

std::string address_group(const std::string& address) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec || a.is_v4()) return address;
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::vector<unsigned char> address_bytes(const std::string& address) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(address, ec);
    if (ec) return {};
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = a.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

std::string address_text(const tcp::endpoint& remote) {
    auto a = remote.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::shared_ptr<Acceptor> open_public(asio::io_context& ioc, std::uint16_t port) {
    auto acceptor = std::make_shared<Acceptor>(ioc);
    acceptor->open(tcp::v6());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->set_option(asio::ip::v6_only(false));
    acceptor->bind(tcp::endpoint(tcp::v6(), port));
    acceptor->listen(asio::socket_base::max_listen_connections);
    return acceptor;
}

std::string listen_failure(const boost::system::error_code& error) {
    if (error == asio::error::address_in_use) return "another program is using it";
    if (error == asio::error::access_denied) return "this account may not use it";
    if (error == asio::error::no_descriptors) return "the service has no file descriptor left";
    if (error == asio::error::address_family_not_supported) return "this computer has no IPv6";
    return "the system refused (" + error.message() + ")";
}

// The page's files are small. The system's buffer for a connection is held to this (the
// system doubles it), so that a client that asks again and again without taking what it
// was sent costs little memory and little work before it is seen to take nothing.
constexpr int answer_buffer_bytes = 64 * 1024;

void accept_public(Service& service, std::shared_ptr<Acceptor> acceptor) {
    acceptor->async_accept([&service, acceptor](beast::error_code ec, tcp::socket socket) {
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
        if (ec) {
            auto timer = std::make_shared<asio::steady_timer>(service.ioc, std::chrono::milliseconds(200));
            timer->async_wait([&service, acceptor, timer](beast::error_code) {
                if (acceptor->is_open()) accept_public(service, acceptor);
            });
            return;
        }
        beast::error_code ignored;
        auto remote = socket.remote_endpoint(ignored);
        std::string address = ignored ? "0.0.0.0" : address_text(remote);
        std::string group = address_group(address);
        // A group past its budget of new connections is refused before anything is read.
        if (!service.arrivals.connection(group, service.clock.now())) {
            socket.close(ignored);
            accept_public(service, acceptor);
            return;
        }
        SlotTable& slots = service.slots;
        auto slot = slots.take(group, false, socket.native_handle());
        // A full pool makes room by its least advanced holder; the newcomer takes that place
        // (the dropped one gives its slot back as it goes).
        if (!slot && slots.full() && slots.in_use(group) < slots.per_group() && slots.make_room(group))
            slot = slots.take(group, true, socket.native_handle());
        if (slot) {
            socket.set_option(asio::socket_base::send_buffer_size(answer_buffer_bytes), ignored);
            std::make_shared<Arrival>(service, std::move(socket), address, std::move(slot))->start();
        }
        else
            socket.close(ignored);
        accept_public(service, acceptor);
    });
}

void listen_public(Service& service, int port) {
    int old = service.listening_port.load();
    if (port == old) return;
    std::shared_ptr<Acceptor> fresh;
    try {
        fresh = open_public(service.ioc, static_cast<std::uint16_t>(port));
    } catch (const boost::system::system_error& e) {
        say("cannot listen on port " + std::to_string(port) + ": " + listen_failure(e.code()) + "; still on port " +
            std::to_string(old));
        return;
    }
    auto previous = service.public_acceptor;
    service.public_acceptor = fresh;
    service.listening_port.store(port);
    accept_public(service, fresh);
    if (previous) {
        beast::error_code ignored;
        previous->close(ignored);
    }
    say("listening page now on port " + std::to_string(port) + " (was " + std::to_string(old) + ")");
    reach_settings_changed(service);
    service.checkins.soon();
}

Answer reply(const Request& request, http::status status, std::string body, const std::string& type) {
    Answer a{status, request.version()};
    a.set(http::field::server, "Vellix");
    a.set(http::field::content_type, type);
    a.set(http::field::cache_control, "no-cache");
    a.set("X-Content-Type-Options", "nosniff");
    a.set("Referrer-Policy", "no-referrer");
    a.set("X-Frame-Options", "SAMEORIGIN");
    a.body() = std::move(body);
    a.prepare_payload();
    a.keep_alive(request.keep_alive());
    return a;
}

Answer json_reply(const Request& request, const json::value& value, http::status status) {
    return reply(request, status, json::serialize(value), "application/json");
}

std::string content_type(const std::string& path) {
    static const std::map<std::string, std::string> table{
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"},         {".png", "image/png"},      {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"}};
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    auto it = table.find(name.substr(dot));
    return it == table.end() ? "application/octet-stream" : it->second;
}

bool same_origin(const Request& request) {
    std::string origin(request[http::field::origin]);
    if (origin.empty()) return true;
    auto scheme = origin.find("://");
    if (scheme == std::string::npos) return false;
    std::string host(request[http::field::host]);
    if (host.empty()) return false;
    return iequals(origin.substr(scheme + 3), host);
}

std::string probe_nonce(const std::string& target) {
    auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = target.substr(q + 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        auto amp = query.find('&', at);
        std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (piece.rfind("nonce=", 0) == 0) return piece.substr(6, 64);
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return "";
}

std::string content_policy(const Request& request) {
    std::string policy = "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
    // The page's WebSocket goes back to the host the page came from, by ws: or wss:.
    std::string host(request[http::field::host]);
    bool plain_host = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (plain_host) policy += "; connect-src 'self' ws://" + host + " wss://" + host;
    return policy;
}

Answer public_reply(Service& service, const Request& request, const std::string& group) {
    auto not_found = [&] { return reply(request, http::status::not_found, "Not found\n", "text/plain"); };
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return reply(request, http::status::method_not_allowed, "", "text/plain");
    std::string target(request.target());
    if (target.rfind("/vellix/probe", 0) == 0) {
        if (!service.probes.allowed(group, service.clock.now()))
            return reply(request, http::status::too_many_requests, "Too many requests\n", "text/plain");
        auto settings = service.settings.now();
        return json_reply(request, json::object{{"id", settings->directory.id},
                                                {"signature", sign(settings->directory.secret, "probe:" + probe_nonce(target))}});
    }
    std::string path = target.substr(0, target.find('?'));
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos || path.find("/.") != std::string::npos ||
        path.find('\\') != std::string::npos || path[0] != '/' || !os::plain_file_name(path))
        return not_found();
    try {
        std::error_code ec;
        const std::string& www = service.paths.www;
        if (!std::filesystem::is_regular_file(www + path, ec)) return not_found();
        Answer a = reply(request, http::status::ok, read_file(www + path), content_type(path));
        if (content_type(path).rfind("text/html", 0) == 0) a.set("Content-Security-Policy", content_policy(request));
        return a;
    } catch (const std::exception&) {
        return not_found();
    }
}

}  // namespace vellix
