/*
 * Carries a listener's session over a WebRTC connection that the listener offers. make_rtc builds
 * the peer and attaches its handlers; offer and add_candidate take in the listener's side, and the
 * station's description and candidates go out through the signal callback. The listener opens the
 * data channels: "vellix" carries messages and decides whether the peer counts as open, while
 * "rows" takes droppable frames. The library's handlers may run on other threads, so `lock` guards
 * the connection and channel pointers and `open` is atomic. After close() the connection is empty,
 * and offers, candidates and sends do nothing.
 */
#include "vellix/service/rtc_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json.hpp>

namespace vellix::peer {

namespace json = boost::json;


namespace {

constexpr std::size_t largest_message = 262144;

// An IPv4 address mapped into IPv6 is unwrapped first, because the IPv6 test knows only ::1.
bool loopback(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
    return a.is_loopback();
}

// The listener's own address is the only one the checks may go to (with the loopback
// addresses a browser on this machine offers); the candidates it names for any other host
// are dropped, so a listener cannot aim the station at a third machine. The station gathers
// on the one address it reaches the listener from, so its other networks stay unnamed.
rtc::Configuration configuration(const std::vector<std::string>& ice, const std::string& listener) {
    rtc::Configuration config;
    for (const auto& url : ice) config.iceServers.emplace_back(url);
    config.maxMessageSize = largest_message;
    config.remoteAddresses = {listener};
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(listener, ec);
    if (!ec && loopback(a)) {
        config.allowLoopback = true;
        config.remoteAddresses.insert(config.remoteAddresses.end(), {"127.0.0.1", "::1"});
    }
    // When no local address can be found, the bind address stays unset.
    if (std::string local = local_address_toward(listener); !local.empty()) config.bindAddress = local;
    return config;
}

}  // namespace

RtcPeer::RtcPeer(const std::vector<std::string>& ice, const std::string& listener, Callbacks callbacks_)
    : callbacks(std::move(callbacks_)),
      listener_global(global_address(listener)),
      connection(std::make_shared<rtc::PeerConnection>(configuration(ice, listener))) {}

RtcPeer::~RtcPeer() { close(); }

// Several handlers can report the same ending. The exchange lets only a real change through, so a
// repeat calls nothing.
void RtcPeer::set_open(bool now) {
    if (open.exchange(now) == now) return;
    auto& call = now ? callbacks.opened : callbacks.closed;
    if (call) call();
}

// Separate from the constructor because weak_from_this() gives nothing until a shared pointer owns
// the object. The handlers hold the peer weakly: the peer owns the connection that keeps them, and
// a strong pointer would close a cycle.
void RtcPeer::wire() {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard hold(lock);
        pc = connection;
    }
    if (!pc) return;
    std::weak_ptr<RtcPeer> weak = weak_from_this();
    pc->onLocalDescription([weak](rtc::Description d) {
        auto self = weak.lock();
        if (self && self->callbacks.signal)
            self->callbacks.signal(json::object{{"t", "rtc"}, {"type", d.typeString()}, {"sdp", d.generateSdp()}});
    });
    pc->onLocalCandidate([weak](rtc::Candidate c) {
        auto self = weak.lock();
        // A listener on the internet cannot use a private address of ours; it is not told one.
        if (self && self->listener_global && c.type() == rtc::Candidate::Type::Host && !global_address(c.address()))
            return;
        if (self && self->callbacks.signal)
            self->callbacks.signal(json::object{{"t", "rtc"}, {"candidate", c.candidate()}, {"mid", c.mid()}});
    });
    pc->onStateChange([weak](rtc::PeerConnection::State state) {
        using S = rtc::PeerConnection::State;
        // Only endings are taken from the connection's state. Being connected is not yet being
        // open, which waits for the "vellix" channel.
        if (state != S::Disconnected && state != S::Failed && state != S::Closed) return;
        if (auto self = weak.lock()) self->set_open(false);
    });
    pc->onDataChannel([weak](std::shared_ptr<rtc::DataChannel> c) {
        if (auto self = weak.lock()) self->channel(std::move(c));
    });
}

void RtcPeer::channel(std::shared_ptr<rtc::DataChannel> c) {
    const std::string label = c->label();
    if (label != "vellix" && label != "rows") {
        c->close();
        return;
    }
    {
        std::lock_guard hold(lock);
        // close() may have run while the channel was arriving; storing it then would keep a
        // channel that nothing closes.
        if (!connection) {
            c->close();
            return;
        }
        (label == "vellix" ? control : rows) = c;
    }
    if (label == "rows") {
        // Whatever the listener sends on this channel is discarded, and its opening or closing
        // does not change `open`.
        c->onMessage([](rtc::binary) {}, [](std::string) {});
        return;
    }
    std::weak_ptr<RtcPeer> weak = weak_from_this();
    c->onOpen([weak] {
        if (auto self = weak.lock()) self->set_open(true);
    });
    c->onClosed([weak] {
        if (auto self = weak.lock()) self->set_open(false);
    });
    c->onMessage([](rtc::binary) {},
                 [weak](std::string text) {
                     auto self = weak.lock();
                     if (self && self->callbacks.message) self->callbacks.message(text);
                 });
    // The channel may have opened before the handler was attached. If both report it, set_open
    // lets one through.
    if (c->isOpen()) set_open(true);
}

// The library makes the answer by itself once the offer is set, and it leaves through the local
// description handler. An offer that cannot be read throws and is treated as an ending.
void RtcPeer::offer(const std::string& sdp) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard hold(lock);
        pc = connection;
    }
    if (!pc) return;
    try {
        pc->setRemoteDescription(rtc::Description(sdp, "offer"));
    } catch (const std::exception&) {
        set_open(false);
    }
}

void RtcPeer::add_candidate(const std::string& candidate, const std::string& mid) {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard hold(lock);
        pc = connection;
    }
    if (!pc) return;
    try {
        pc->addRemoteCandidate(rtc::Candidate(candidate, mid));
    } catch (const std::exception&) {
        // A candidate the layer cannot read is dropped.
    }
}

// False means there is no open channel to send on. True does not promise delivery: a frame left
// out because too much is buffered, or one that fails to send, also gives true.
bool RtcPeer::send(const std::string& data, bool binary, bool droppable) {
    if (!open.load()) return false;
    std::shared_ptr<rtc::DataChannel> c;
    {
        std::lock_guard hold(lock);
        // Droppable frames fall back to the control channel while "rows" is missing or not open.
        c = droppable && rows && rows->isOpen() ? rows : control;
    }
    if (!c || !c->isOpen()) return false;
    const std::size_t buffered = c->bufferedAmount();
    // The second limit holds for text too, unlike the first, which only droppable frames meet.
    if ((droppable && buffered > rows_buffer_limit) || buffered > frame_buffer_limit) return true;
    try {
        if (binary)
            c->send(reinterpret_cast<const std::byte*>(data.data()), data.size());
        else
            c->send(data);
    } catch (const std::exception&) {
        // Too large for the remote peer: lost, like a frame dropped on a congested channel.
    }
    return true;
}

// Swapping the pointer out under the lock makes a second call harmless. The library is closed
// outside the lock, since channel() takes the same one. `open` is stored directly, so the closed
// callback is not called from here, and a later set_open(false) finds no change.
void RtcPeer::close() {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard hold(lock);
        pc.swap(connection);
        control.reset();
        rows.reset();
    }
    open.store(false);
    if (!pc) return;
    try {
        pc->close();
    } catch (const std::exception&) {
    }
}

std::vector<rtc::Candidate> RtcPeer::remote_candidates() const {
    std::lock_guard hold(lock);
    return connection ? connection->remoteCandidates() : std::vector<rtc::Candidate>{};
}

std::shared_ptr<Peer> make_rtc(const std::vector<std::string>& ice, const std::string& listener, Callbacks callbacks) {
    static std::once_flag logging;
    std::call_once(logging, [] { rtc::InitLogger(rtc::LogLevel::Warning); });
    auto made = std::make_shared<RtcPeer>(ice, listener, std::move(callbacks));
    // Must follow make_shared, and comes before the caller can pass in an offer, so no answer or
    // channel arrives without a handler.
    made->wire();
    return made;
}

// Text that is not an IP address counts as not global.
bool global_address(const std::string& address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(address, ec);
    if (ec) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
    if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        // The mask keeps the upper four bits: 172.20 gives 16 and is private, 172.32 gives 32 and
        // is not.
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return false;
        // The upper two bits must be 01, so the second byte runs from 64 to 127.
        if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // shared address space of carriers
        if (b[0] == 169 && b[1] == 254) return false;
        if (b[0] == 0 || b[0] >= 240) return false;
        return true;
    }
    auto b = a.to_v6().to_bytes();
    if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local
    // The second byte runs from 0x80 to 0xBF.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    return !a.to_v6().is_v4_compatible();
}

// Lets the system choose: connecting the socket picks a route, and its local endpoint then holds
// the address this machine would send from. Any failure gives an empty text.
std::string local_address_toward(const std::string& address) {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    auto a = ip::make_address(address, ec);
    if (ec) return "";
    if (loopback(a)) return a.is_v4() || a.to_v6().is_v4_mapped() ? "127.0.0.1" : "::1";
    boost::asio::io_context io;
    ip::udp::socket socket(io);
    socket.open(a.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
    if (ec) return "";
    socket.connect(ip::udp::endpoint(a, 9), ec);  // a datagram socket's connect sends nothing
    if (ec) return "";
    auto here = socket.local_endpoint(ec);
    return ec ? "" : here.address().to_string();
}

}  // namespace vellix::peer
