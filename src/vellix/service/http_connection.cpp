/*
 * Answers HTTP requests on a connection that is already accepted, over plain TCP or TLS, one
 * request after another. Reading, choosing the answer and writing it hand over to each other until
 * an answer without keep-alive is out, which leads to an orderly close. A WebSocket upgrade leaves
 * this cycle and takes the stream and the slot along. The pending callbacks' shared pointers keep
 * a connection alive, so a step that starts nothing new lets it be destroyed.
 */
#include "vellix/service/http_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>

#include "vellix/service/state.hpp"
#include "vellix/service/web_session.hpp"

namespace vellix {

namespace {

bool loopback_text(const std::string& a) { return a == "127.0.0.1" || a == "::1" || a == "::ffff:127.0.0.1"; }

// Any of these headers shows that the request came through a proxy. A proxy on this computer
// connects from a loopback address itself, so the address alone would make its visitors look
// local.
bool forwarded(const Request& r) {
    for (const char* f : {"Forwarded", "X-Forwarded-For", "X-Real-IP", "X-Forwarded-Host", "Via"})
        if (r.find(f) != r.end()) return true;
    return false;
}

// The redirect to HTTPS for a plain request, when one is due; empty otherwise.
std::string redirect_for(Service& service, const Request& r) {
    std::string host(r[http::field::host]), port;
    // "Example.org:8080" gives the host "example.org" and the port "8080", which the redirect
    // keeps, since one public port takes both HTTP and HTTPS. "[::1]" splits into "[:" and "1]",
    // and the digit check below then rules out a redirect.
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    for (auto& c : host) c = static_cast<char>(std::tolower(c));
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "";
    std::string target(r.target());
    // Paths under /vellix/, the probe among them, are answered over plain HTTP even when a
    // certificate is there.
    if (target.empty() || target[0] != '/' || target.rfind("/vellix/", 0) == 0) return "";
    auto https = service.https.certificate();
    double now = static_cast<double>(std::time(nullptr));
    if (!https.context || !(now < https.not_after) || host != https.name) return "";
    return "https://" + https.name + (port.empty() ? "" : ":" + port) + target;
}

bool is_upgrade(const Request& r) { return r.version() >= 11 && beast::websocket::is_upgrade(r); }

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
        // A parser takes a single message, so each request gets a new one, while buffer_ stays and
        // may already hold the start of the next request. A header or body over its limit ends the
        // read with an error.
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(4096);
        // This deadline also covers writing the answer, because write sets none of its own; the
        // next read starts it afresh.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(15));
        auto self = this->shared_from_this();
        if (!held_) {
            held_ = true;
            // Registered once per connection, not per request. The pointer is weak because the
            // connection owns the slot: a strong one would let the two keep each other alive, and
            // the place would not come free.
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

    // Closing the socket makes a pending read or write complete with an error, and an answer still
    // being made fails once it is written.
    void drop() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    void got() {
        request_ = parser_->release();
        parser_.reset();
        // A connection that was answered before keeps its rank on later requests; a full pool
        // makes room by its least advanced holder.
        slot_->reached(served_ ? Progress::served : Progress::asking);
        const Request& r = request_;
        if (is_upgrade(r)) {
            std::string target(r.target());
            if (target.rfind("/ws", 0) == 0 && same_origin(r)) {
                bool local = loopback_text(address_) && target.find("local=1") != std::string::npos && !forwarded(r);
                if constexpr (plain)
                    open_web_session(service_, std::move(stream_), std::move(request_), address_, std::move(slot_),
                                     local);
                else
                    open_web_session(service_, std::move(stream_), std::move(request_), address_, std::move(slot_),
                                     local, tls_);
                // The stream, request and slot have been moved out, so nothing here may read,
                // write or finish any more.
                return;
            }
            Answer a = reply(r, http::status::forbidden, "Forbidden\n", "text/plain");
            // reply took keep-alive over from the request; with it cleared, the connection ends
            // after this answer.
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
        // The reader thread may use request_ without a lock, since no read is started until the
        // answer is written. The write is posted back because the stream belongs to its own
        // executor.
        asio::post(service_.file_readers, [self] {
            Answer a = public_reply(self->service_, self->request_, address_group(self->address_));
            asio::post(self->stream_.get_executor(), [self, a = std::move(a)]() mutable { self->write(std::move(a)); });
        });
    }

    void write(Answer answer) {
        // The asynchronous write only refers to the answer and, for HEAD, to the serializer, so
        // both are members that outlive this call.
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
            // HEAD gets the length GET would have: for "Not found\n" the header says 10 and no
            // body follows.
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
            // async_shutdown waits for the client's own close_notify. A silent client is given up
            // after two seconds, and the socket is shut all the same, as the error is ignored.
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([shut](beast::error_code) { shut(); });
        }
    }

    Service& service_;
    S stream_;
    beast::flat_buffer buffer_;
    std::string address_;
    std::shared_ptr<Slot> slot_;
    // Null on a plain connection; passed on with the stream to a WebSocket session.
    std::shared_ptr<asio::ssl::context> tls_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::shared_ptr<Answer> answer_;
    std::shared_ptr<http::response_serializer<http::string_body>> header_;
    bool held_ = false;    // the slot drops this connection
    bool served_ = false;  // an answer has been written
};

}  // namespace

void serve_http(Service& service, beast::tcp_stream&& stream, beast::flat_buffer&& buffer, std::string address,
                std::shared_ptr<Slot> slot) {
    auto c = std::make_shared<Connection<beast::tcp_stream>>(service, std::move(stream), std::move(buffer),
                                                             std::move(address), std::move(slot), nullptr);
    // Reading cannot begin in the constructor, as shared_from_this needs an owning pointer first.
    // Bytes already in the buffer are parsed before more are taken from the stream.
    c->read();
}

void serve_https(Service& service, TlsStream&& stream, beast::flat_buffer&& buffer, std::string address,
                 std::shared_ptr<Slot> slot, std::shared_ptr<asio::ssl::context> tls) {
    auto c = std::make_shared<Connection<TlsStream>>(service, std::move(stream), std::move(buffer), std::move(address),
                                                     std::move(slot), std::move(tls));
    // The first read is posted to the network loop, where serve_http starts it directly on the
    // caller's thread.
    asio::post(service.ioc, [c] { c->read(); });
}

}  // namespace vellix
