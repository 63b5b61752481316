#pragma once
// The listener's WebRTC peer on the project's rtc layer: answers the page's offer, takes the
// channels "vellix" (control, audio, text) and "rows" (waterfall rows), and sends within the
// channels' buffer limits.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.hpp"
#include "vellix/service/peer.hpp"

namespace vellix::peer {

// Buffered bytes above which a channel drops frames: rows first, then everything.
inline constexpr std::size_t rows_buffer_limit = 200000;
inline constexpr std::size_t frame_buffer_limit = 2000000;

class RtcPeer final : public Peer, public std::enable_shared_from_this<RtcPeer> {
public:
    // `listener`: the listener's own address. A malformed ICE server text throws.
    RtcPeer(const std::vector<std::string>& ice, const std::string& listener, Callbacks callbacks);
    ~RtcPeer() override;

    void wire();
    void offer(const std::string& sdp) override;
    void add_candidate(const std::string& candidate, const std::string& mid) override;
    bool send(const std::string& data, bool binary, bool droppable) override;
    void close() override;

    // The remote candidates the connection took (empty after close).
    std::vector<rtc::Candidate> remote_candidates() const;
    bool is_open() const { return open.load(); }

private:
    void channel(std::shared_ptr<rtc::DataChannel> channel);
    void set_open(bool now);

    Callbacks callbacks;
    const bool listener_global;  // a listener on the internet: our private addresses are no use to it
    mutable std::mutex lock;
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<rtc::DataChannel> control, rows;
    std::atomic<bool> open{false};
};

// A new, wired peer; the first call switches the rtc layer's warnings on.
std::shared_ptr<Peer> make_rtc(const std::vector<std::string>& ice, const std::string& listener, Callbacks callbacks);

// Whether an address is reachable from the internet at large: not loopback, private
// (10/8, 172.16/12, 192.168/16, 100.64/10 shared), link-local, unique-local (fc00::/7),
// multicast or unspecified. IPv4-mapped IPv6 is read as IPv4.
bool global_address(const std::string& address);
// The address of this machine that the system sends from to reach `address`; empty when
// there is no route. A loopback address gives the loopback address of its family.
std::string local_address_toward(const std::string& address);

}  // namespace vellix::peer
