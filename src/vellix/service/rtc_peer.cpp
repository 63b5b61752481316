#include "vellix/service/rtc_peer.hpp"

#include <boost/json.hpp>

namespace vellix::peer {

namespace json = boost::json;

Maker make = make_rtc;

namespace {

constexpr std::size_t largest_message = 262144;

rtc::Configuration configuration(const std::vector<std::string>& ice, bool loopback) {
    rtc::Configuration config;
    for (const auto& url : ice) config.iceServers.emplace_back(url);
    config.maxMessageSize = largest_message;
    config.allowLoopback = loopback;
    return config;
}

}  // namespace

RtcPeer::RtcPeer(const std::vector<std::string>& ice, bool loopback, Callbacks callbacks_)
    : callbacks(std::move(callbacks_)), connection(std::make_shared<rtc::PeerConnection>(configuration(ice, loopback))) {}

RtcPeer::~RtcPeer() { close(); }

void RtcPeer::set_open(bool now) {
    if (open.exchange(now) == now) return;
    auto& call = now ? callbacks.opened : callbacks.closed;
    if (call) call();
}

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
        if (self && self->callbacks.signal)
            self->callbacks.signal(json::object{{"t", "rtc"}, {"candidate", c.candidate()}, {"mid", c.mid()}});
    });
    pc->onStateChange([weak](rtc::PeerConnection::State state) {
        using S = rtc::PeerConnection::State;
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
        if (!connection) {
            c->close();
            return;
        }
        (label == "vellix" ? control : rows) = c;
    }
    if (label == "rows") {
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
    if (c->isOpen()) set_open(true);
}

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

bool RtcPeer::send(const std::string& data, bool binary, bool droppable) {
    if (!open.load()) return false;
    std::shared_ptr<rtc::DataChannel> c;
    {
        std::lock_guard hold(lock);
        c = droppable && rows && rows->isOpen() ? rows : control;
    }
    if (!c || !c->isOpen()) return false;
    const std::size_t buffered = c->bufferedAmount();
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

std::shared_ptr<Peer> make_rtc(const std::vector<std::string>& ice, bool loopback, Callbacks callbacks) {
    static std::once_flag logging;
    std::call_once(logging, [] { rtc::InitLogger(rtc::LogLevel::Warning); });
    auto made = std::make_shared<RtcPeer>(ice, loopback, std::move(callbacks));
    made->wire();
    return made;
}

}  // namespace vellix::peer
