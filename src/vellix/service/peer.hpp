#pragma once
// The listener's WebRTC peer as the sessions use it; the service's `Maker` builds it on the
// rtc layer (rtc_peer.hpp). With no maker, listeners' offers are ignored and every listener
// stays on its WebSocket.
#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellix::peer {

struct Callbacks {
    std::function<void(const boost::json::object&)> signal;  // answer and candidates to the listener
    std::function<void(const std::string&)> message;         // a text on the control channel
    std::function<void()> opened;                             // the control channel opened
    std::function<void()> closed;                             // it closed after having been open
};

class Peer {
public:
    virtual ~Peer() = default;
    virtual void offer(const std::string& sdp) = 0;
    virtual void add_candidate(const std::string& candidate, const std::string& mid) = 0;
    // Whether the peer took the frame (sent, or dropped on a congested channel).
    virtual bool send(const std::string& data, bool binary, bool droppable) = 0;
    virtual void close() = 0;
};

// `listener`: the address the listener's connection came from; the peer checks only that
// address (and loopback for a listener on this machine) and offers only addresses the
// listener can use. Throws when the peer cannot be made.
using Maker =
    std::function<std::shared_ptr<Peer>(const std::vector<std::string>& ice, const std::string& listener, Callbacks callbacks)>;

// Seconds a peer may take from its offer to an open control channel before it is closed.
inline constexpr double connect_seconds = 30;

}  // namespace vellix::peer
