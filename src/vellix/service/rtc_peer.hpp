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
    // `loopback`: the listener itself came from loopback, so loopback candidates are allowed.
    // A malformed ICE server text throws.
    RtcPeer(const std::vector<std::string>& ice, bool loopback, Callbacks callbacks);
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
    mutable std::mutex lock;
    std::shared_ptr<rtc::PeerConnection> connection;
    std::shared_ptr<rtc::DataChannel> control, rows;
    std::atomic<bool> open{false};
};

// A new, wired peer; the first call switches the rtc layer's warnings on.
std::shared_ptr<Peer> make_rtc(const std::vector<std::string>& ice, bool loopback, Callbacks callbacks);

}  // namespace vellix::peer
