// The relay tunnel: one WebSocket over TLS to the maker's relay that carries listeners who
// cannot come in directly, each as a numbered channel; and the thread that keeps it up.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <regex>

#include "platform/owner.hpp"
#include "platform/version.hpp"
#include "vellix/common/text.hpp"
#include "vellix/service/front.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/relay.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// One listener's session, whose bytes travel as one channel of the tunnel. The tunnel's map holds
// the session strongly, so the session holds the tunnel weakly: two strong pointers would keep
// each other alive. Once the tunnel is gone, sending and ending do nothing.
class TunnelSession final : public Session {
public:
    TunnelSession(Service& service, std::weak_ptr<Tunnel> tunnel_, int channel_, std::string address)
        : Session(service, std::move(address), true, nullptr, false), tunnel(std::move(tunnel_)), channel(channel_) {}

    void transport(std::string payload, bool binary, bool droppable) override {
        if (auto t = tunnel.lock()) t->frame(channel, binary ? 1 : 0, std::move(payload), droppable);
    }
    void end() override {
        if (auto t = tunnel.lock()) t->end(channel);
    }

    std::weak_ptr<Tunnel> tunnel;
    int channel;
};

// A missing key and a value of another type both give an empty text, so a malformed control
// message does not throw here.
std::string as_text(const json::object& o, const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// The connection's parts, made when it starts: the TLS context with the system's roots (and
// the --trust file), the WebSocket over it.
struct Tunnel::Wire {
    // Members are built in the order of their declaration, and ws is made from tls, so tls must
    // stay declared before it.
    Wire(asio::io_context& io, const std::string& extra_trust)
        : tls(make_tls(extra_trust)), resolver(io), ws(io, tls), write_timer(io) {}
    static asio::ssl::context make_tls(const std::string& extra_trust) {
        asio::ssl::context tls(asio::ssl::context::tls_client);
        platform::os::load_system_roots(SSL_CTX_get_cert_store(tls.native_handle()));
        // A trust file that cannot be loaded does not stop the tunnel: the error is dropped and
        // the context goes on with the system roots.
        if (!extra_trust.empty()) {
            boost::system::error_code ignored;
            tls.load_verify_file(extra_trust, ignored);
        }
        return tls;
    }
    asio::ssl::context tls;
    tcp::resolver resolver;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    asio::steady_timer write_timer;
};

Tunnel::Tunnel(Service& service_, std::string secret_, std::string key_, std::string id_, std::string host_,
               std::string port_, std::string path_)
    : host(std::move(host_)),
      port(std::move(port_)),
      path(std::move(path_)),
      id(std::move(id_)),
      key(std::move(key_)),
      secret(std::move(secret_)),
      service(service_) {}

Tunnel::~Tunnel() = default;

// The first reason wins: once `ended` is set, later failures that follow from the stop cannot
// overwrite it. Stopping `io` makes the io.run() in relay_hosting return, which then reads
// `reason` and `detail`. Runs on the thread of `io`, since nothing here is locked.
void Tunnel::finish(const std::string& why, const boost::system::error_code& error) {
    if (ended) return;
    ended = true;
    reason = why;
    if (error) detail = error.message();
    io.stop();
}

// Internal handlers capture the bare pointer: the tunnel owns the I/O context, so a handler
// never outlives it, and one left pending when the context stops is destroyed unrun.
void Tunnel::run() {
    wire = std::make_unique<Wire>(io, service.extra_trust);
    // Lookup, connect, TLS handshake and WebSocket handshake follow one another, each started in
    // the handler of the one before. A step that fails ends the tunnel with its own sentence.
    wire->resolver.async_resolve(host, port, [this](beast::error_code e, tcp::resolver::results_type found) {
        if (e) return finish("cannot find " + host, e);
        auto& tcp_stream = beast::get_lowest_layer(wire->ws);
        // The deadline is set once and not renewed, so these 20 seconds cover the connect and the
        // TLS handshake together.
        tcp_stream.expires_after(std::chrono::seconds(20));
        tcp_stream.async_connect(found, [this](beast::error_code e, const tcp::endpoint&) {
            if (e) return finish(e == asio::error::connection_refused ? host + " refused the connection" : "cannot connect to " + host, e);
            auto& tcp_stream = beast::get_lowest_layer(wire->ws);
            boost::system::error_code ignored;
            tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
            auto& tls_stream = wire->ws.next_layer();
            // The name goes out in the handshake so that a server holding several certificates can
            // choose the right one.
            if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str()))
                return finish("the secure connection to " + host + " failed: the name cannot be sent");
            tls_stream.set_verify_mode(asio::ssl::verify_peer);
            // A certificate from a known root is not enough; it must also be issued for this host.
            // This has to be set before the handshake starts.
            tls_stream.set_verify_callback(asio::ssl::host_name_verification(host));
            tls_stream.async_handshake(asio::ssl::stream_base::client, [this](beast::error_code e) {
                if (e) return finish("the secure connection to " + host + " failed", e);
                // The WebSocket stream keeps its own timeouts from here on. Left running, the
                // earlier deadline would cut a working connection.
                beast::get_lowest_layer(wire->ws).expires_never();
                websocket::stream_base::timeout limits{};
                limits.handshake_timeout = std::chrono::seconds(20);
                // With pings on, Beast sends one after half the idle time without traffic, so a
                // quiet tunnel stays up, while a relay that answers nothing for 60 seconds makes
                // the pending read fail.
                limits.idle_timeout = std::chrono::seconds(60);
                limits.keep_alive_pings = true;
                wire->ws.set_option(limits);
                // A longer message fails the read, and with it the tunnel.
                wire->ws.read_message_max(65536);
                wire->ws.set_option(websocket::stream_base::decorator(
                    [](websocket::request_type& r) { r.set(beast::http::field::user_agent, std::string("Vellix/") + platform::version); }));
                // The default port is left out of the Host field; port 8443 would be added as
                // ":8443".
                std::string host_field = port == "443" ? host : host + ":" + port;
                wire->ws.async_handshake(host_field, path, [this](beast::error_code e) {
                    if (e) return finish("the relay did not take the connection", e);
                    // Before this flag is set, enqueue only stores messages. Whatever is stored by
                    // now has no write under way, so the first one is started here.
                    upgraded = true;
                    read();
                    if (!queue.empty() && !writing) write();
                });
            });
        });
    });
}

// One read is pending at a time, and its handler starts the next. The message is copied out and
// the buffer emptied first, or the next message would be appended to this one.
void Tunnel::read() {
    wire->ws.async_read(wire->buffer, [this](beast::error_code e, std::size_t) {
        if (ended) return;
        if (e) {
            return finish(welcomed ? "the relay connection closed" : "the relay closed the connection", e);
        }
        std::string message = beast::buffers_to_string(wire->buffer.data());
        wire->buffer.consume(wire->buffer.size());
        received(message, wire->ws.got_binary());
        // The message may itself have ended the tunnel, as a refusal does.
        if (!ended) read();
    });
}

void Tunnel::received(const std::string& message, bool binary) {
    if (binary) {
        if (message.size() > 2 && message[2] == 0) {
            // The low byte comes first: bytes 0x2C and 0x01 give 44 + 256 = channel 300. The casts
            // keep a byte of 0x80 or more from turning negative. A frame for a channel not in the
            // map is ignored.
            int channel = static_cast<unsigned char>(message[0]) | static_cast<unsigned char>(message[1]) << 8;
            if (auto it = channels.find(channel); it != channels.end()) it->second->handle(message.substr(3));
        }
    } else {
        boost::system::error_code parse_error;
        json::value parsed = json::parse(message, parse_error);
        if (!parse_error && parsed.is_object()) control(parsed.as_object());
    }
}

void Tunnel::control(const json::object& message) {
    const json::value* t = message.if_contains("t");
    if (!t || !t->is_string()) return;
    std::string kind(t->as_string());
    if (kind == "challenge") {
        // The signature covers the nonce, the id and the key, so it answers this challenge alone.
        // The secret is used for signing and is not a field of the message.
        std::string nonce = as_text(message, "nonce").substr(0, 128);
        json::object hello{{"t", "hello"},
                           {"id", id},
                           {"key", key},
                           {"version", platform::version},
                           {"software", software_text()},
                           {"sig", sign(secret, "relay:" + nonce + ":" + id + ":" + key)}};
        send_control(json::serialize(hello));
    } else if (kind == "welcome") {
        // Besides choosing the sentence in read(), this makes relay_hosting start its retry delays
        // afresh.
        welcomed = true;
        const json::value* l = message.if_contains("listeners");
        double listeners = l && l->is_number() ? l->to_number<double>() : 0;
        std::string url = as_text(message, "url");
        service.relay_record.set({{"state", "connected"}, {"url", url}, {"listeners", listeners}, {"since", wall_now()}});
        say("relay: connected; listeners reach this station at " + url);
        service.checkins.soon();
    } else if (kind == "refused") {
        // Set apart from other endings because relay_hosting waits much longer after a refusal.
        // The relay's own text becomes the reason, cut to 300 bytes.
        refused = true;
        finish(as_text(message, "text").substr(0, 300));
    } else if (kind == "open" || kind == "close") {
        const json::value* v = message.if_contains("v");
        if (!v || !(v->is_int64() || v->is_uint64())) return;
        // An unsigned value is capped at 1048576 before the cast, so a huge one cannot wrap to a
        // negative number; the cap is still above 65535 and is turned away below. That limit is
        // what the two channel bytes of a frame can hold.
        std::int64_t channel = v->is_int64() ? v->as_int64() : static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), 1 << 20));
        if (channel < 1 || channel > 65535) return;
        int c = static_cast<int>(channel);
        if (kind == "close") {
            auto it = channels.find(c);
            if (it == channels.end()) return;
            // The copy keeps the session alive after its entry is erased. Nothing is sent back,
            // since it was the relay that closed the channel; end() is the opposite case.
            auto session = it->second;
            channels.erase(it);
            session->gone_now();
            return;
        }
        std::string address = as_text(message, "addr");
        boost::system::error_code bad;
        asio::ip::make_address(address, bad);
        // An address that is not an IP address opens nothing, and a number already in use leaves
        // the existing session as it is.
        if (bad || channels.count(c)) return;
        auto session = std::make_shared<TunnelSession>(service, weak_from_this(), c, address);
        channels[c] = session;
        session->opened();
    }
}

void Tunnel::send_control(std::string text) {
    if (ended) return;
    enqueue({std::move(text), false});
}

// Runs on the thread of `io`. The limit is checked before the new message is counted, so the total
// can pass 16 MiB by one message, and the next call then ends the tunnel.
void Tunnel::enqueue(Out out) {
    // Text and control messages are never shed, but a relay that stops taking them cannot
    // make the station hold them without end.
    if (queued > max_queued) return finish("the relay connection failed: more than 16 MiB waited to be sent");
    queued += out.bytes.size();
    queue.push_back(std::move(out));
    if (upgraded && !writing) write();
}

// Puts the three-byte header before the payload, channel 300 becoming 0x2C, 0x01, then posts the
// rest, because the queue and its byte count belong to the thread of `io`.
void Tunnel::frame(int channel, int kind, std::string payload, bool droppable) {
    std::string bytes(3, '\0');
    bytes[0] = static_cast<char>(channel & 0xFF);
    bytes[1] = static_cast<char>((channel >> 8) & 0xFF);
    bytes[2] = static_cast<char>(kind);
    bytes += payload;
    asio::post(io, [weak = weak_from_this(), bytes = std::move(bytes), kind, droppable]() mutable {
        auto self = weak.lock();
        if (!self || self->ended) return;
        // Only binary frames are shed. With 1 MiB waiting, a droppable frame is left out and
        // another binary frame still goes; above 4 MiB neither does.
        if (kind == 1) {
            if (droppable && self->queued > droppable_queued) return;
            if (!droppable && self->queued > binary_queued) return;
        }
        self->enqueue({std::move(bytes), true});
    });
}

// Ends a channel from this side: the relay is told and the session is reported gone. A channel
// already removed is skipped, so a close from the relay and one from here do not both report it.
void Tunnel::end(int channel) {
    asio::post(io, [weak = weak_from_this(), channel] {
        auto self = weak.lock();
        if (!self || self->ended) return;
        auto it = self->channels.find(channel);
        if (it == self->channels.end()) return;
        auto session = it->second;
        self->channels.erase(it);
        self->send_control(json::serialize(json::object{{"t", "close"}, {"v", channel}}));
        session->gone_now();
    });
}

// Posting also covers a tunnel whose `io` is not running yet: the work waits there and ends the
// tunnel as soon as the loop starts.
void Tunnel::stop() {
    asio::post(io, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finish("stopped for new settings");
    });
}

// Beast allows one write at a time, which `writing` ensures. The front message stays in the queue
// until its handler runs, because async_write does not copy the bytes; adding to the back of a
// deque leaves it in place.
void Tunnel::write() {
    writing = true;
    wire->ws.binary(queue.front().binary);
    // A relay that takes nothing for this long is gone, even if the connection looks open.
    wire->write_timer.expires_after(std::chrono::seconds(write_seconds));
    // Cancelling cannot recall a timer handler that is already due to run. If write 7 finishes at
    // that moment and write 8 begins, the old handler sees 7 against 8 and does nothing.
    std::uint64_t which = ++writes;
    wire->write_timer.async_wait([this, which](beast::error_code e) {
        if (!e && writing && which == writes) finish("the relay connection failed: nothing could be sent for 30 seconds");
    });
    wire->ws.async_write(asio::buffer(queue.front().bytes), [this](beast::error_code e, std::size_t) {
        wire->write_timer.cancel();
        queued -= queue.front().bytes.size();
        queue.pop_front();
        writing = false;
        if (e) return finish("the relay connection broke off", e);
        if (!queue.empty() && !ended) write();
    });
}

// Sharing switched off overrides both the relay's switch and the fallback.
bool relay_active(Service& service) {
    auto now = service.settings.now();
    if (!now->sharing) return false;
    if (now->relay.enabled) return true;
    std::lock_guard hold(service.reach.lock);
    return service.reach.fallback;
}

// The generation moves under the same lock that running() takes, so a new tunnel is either found
// here and stopped, or turned away there.
void RelayControl::changed() {
    std::shared_ptr<Tunnel> running;
    {
        std::lock_guard hold(lock_);
        ++generation_;
        running = tunnel_;
    }
    wake_.notify_all();
    if (running) running->stop();
}

int RelayControl::generation() {
    std::lock_guard hold(lock_);
    return generation_;
}

void RelayControl::wait(int generation, double seconds, std::stop_token stop) {
    std::unique_lock hold(lock_);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    // Comparing generations means a change that came before this call ends the wait at once
    // instead of being missed.
    wake_.wait_until(hold, stop, until, [&] { return generation_ != generation; });
}

bool RelayControl::running(int generation, std::shared_ptr<Tunnel> tunnel) {
    std::lock_guard hold(lock_);
    if (generation_ != generation) return false;
    tunnel_ = std::move(tunnel);
    return true;
}

void RelayControl::ended() {
    std::lock_guard hold(lock_);
    tunnel_.reset();
}

void relay_settings_changed(Service& service) { service.relay.changed(); }

void relay_hosting(Service& service, std::stop_token stop) {
    // The groups are host, optional port and path; an address without a path does not match.
    static const std::regex form(R"(wss://([^/:]+)(?::(\d+))?(/.*))");
    // A stop ends the running tunnel, whose loop then returns.
    std::stop_callback ending(stop, [&service] { service.relay.changed(); });
    auto set_relay_state = [&service](json::object state) { service.relay_record.set(std::move(state)); };
    int failures = 0;
    while (!stop.stop_requested()) {
        // Read before the settings. A change after this point moves the generation, so the waits
        // return at once and running() refuses a tunnel built from the old settings.
        int generation = service.relay.generation();
        auto wait = [&](double seconds) { service.relay.wait(generation, seconds, stop); };
        auto settings = service.settings.now();
        std::string id = settings->directory.id, secret = settings->directory.secret;
        std::string url = settings->relay.url, key = settings->relay.key;
        // The automatic key serves only when no key is set and the relay is in use as a fallback.
        if (key.empty() && !settings->relay.enabled) key = settings->relay.auto_key;
        key.erase(std::remove(key.begin(), key.end(), '-'), key.end());
        std::smatch m;
        if (!relay_active(service)) {
            set_relay_state({{"state", "off"}});
            wait(3600);
            continue;
        }
        if (id.empty() || secret.empty()) {
            set_relay_state({{"state", "not registered"}});
            wait(3600);
            continue;
        }
        if (key.empty()) {
            set_relay_state({{"state", "no key"}});
            wait(3600);
            continue;
        }
        if (!std::regex_match(url, m, form)) {
            set_relay_state({{"state", "unreachable"}, {"error", "bad relay address " + url}});
            wait(3600);
            continue;
        }
        set_relay_state({{"state", "connecting"}});
        auto tunnel =
            std::make_shared<Tunnel>(service, secret, key, id, m[1].str(), m[2].matched ? m[2].str() : "443", m[3].str());
        // If a stop moved the generation before it was read above, running() would not notice, so
        // the stop itself is asked about first.
        if (stop.stop_requested() || !service.relay.running(generation, tunnel)) continue;
        tunnel->run();
        tunnel->io.run();
        // The loop has returned, so no handler touches the map now. An end() called from a session
        // only posts to the stopped `io` and cannot change the map during this walk.
        for (auto& [channel, session] : tunnel->channels) session->gone_now();
        tunnel->channels.clear();
        service.relay.ended();
        // Copied because the tunnel is released before they are used.
        std::string reason = tunnel->reason, tunnel_detail = tunnel->detail;
        bool refused = tunnel->refused, welcomed = tunnel->welcomed;
        tunnel.reset();
        say("relay: " + reason + (tunnel_detail.empty() ? "" : " (" + tunnel_detail + ")"));
        if (refused) {
            set_relay_state({{"state", "refused"}, {"error", reason}, {"at", wall_now()}});
            wait(600);
        } else {
            // Failures in a row wait 2, 4, 8, 16, 32 and then 64 seconds; a tunnel that had been
            // welcomed starts again at 2. After a settings change the generation has already
            // moved, so there is no delay.
            failures = welcomed ? 1 : std::min(failures + 1, 6);
            set_relay_state({{"state", "unreachable"}, {"error", reason}, {"at", wall_now()}});
            wait(std::pow(2.0, failures));
        }
        service.checkins.soon();
    }
}

}  // namespace vellix
