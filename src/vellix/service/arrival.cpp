#include "vellix/service/arrival.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <optional>

#include "vellix/service/http_connection.hpp"
#include "vellix/service/https.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace {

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
        serve_http(service_, std::move(stream_), std::move(buffer_), address_, std::move(slot_));
    }

    // The handshake's cryptography runs on the handshake thread: every step of it runs on a
    // strand there, and only the socket's waiting stays with the network loop. A group past
    // its budget is refused before anything is done for it.
    void tls() {
        std::shared_ptr<asio::ssl::context> context = service_.https.certificate().context;
        if (!context || !service_.budget.handshake(slot_->group, service_.clock.now())) return;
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
        // A finished handshake gives its group back the standing its hello took.
        service_.budget.handshake_finished(slot_->group, service_.clock.now());
        watch_tls_messages(service_, tls_->native_handle(), slot_->group,
                           static_cast<int>(beast::get_lowest_layer(*tls_).socket().native_handle()));
        serve_https(service_, std::move(*tls_), std::move(buffer_), address_, std::move(slot_), std::move(context));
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

void start_arrival(Service& service, tcp::socket socket, std::string address, std::shared_ptr<Slot> slot) {
    std::make_shared<Arrival>(service, std::move(socket), std::move(address), std::move(slot))->start();
}

}  // namespace vellix
