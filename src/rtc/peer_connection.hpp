#pragma once
// A WebRTC peer connection that carries data channels only: ICE (libnice), DTLS 1.2
// (OpenSSL) and SCTP (usrsctp) with the data-channel establishment protocol.
//
// Threads: each connection runs its own loop thread; every callback below is called on it,
// one at a time, never while the layer holds a lock, so a callback may send, add candidates
// or even drop the last reference to its connection. `close()` (and the destructor) from
// another thread waits for that thread to finish, so callbacks must not wait for the thread
// that closes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtc/configuration.hpp"
#include "rtc/description.hpp"

namespace rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

namespace detail {
class Connection;
struct ChannelState;
}  // namespace detail

class DataChannel {
public:
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    std::string label() const;
    std::string protocol() const;
    bool isOpen() const;
    bool isClosed() const;

    // Queue one message. False when the channel is not open; throws std::invalid_argument
    // for a message larger than the remote peer accepts. An empty message is sent as the
    // protocol's empty string or empty binary message.
    bool send(const std::string& text);
    bool send(const binary& data);
    bool send(const std::byte* data, std::size_t size);
    bool send(message_variant message);

    // Bytes of messages queued here and not yet taken by SCTP.
    std::size_t bufferedAmount() const;
    // The largest message the remote peer accepts.
    std::size_t maxMessageSize() const;

    // Closes the channel (an outgoing stream reset); onClosed follows once.
    void close();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onMessage(std::function<void(binary)> binary_callback, std::function<void(std::string)> string_callback);
    void onMessage(std::function<void(message_variant)> callback);

    explicit DataChannel(std::shared_ptr<detail::ChannelState> state);  // made by the layer

private:
    std::shared_ptr<detail::ChannelState> state_;
};

class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };

    // Throws std::runtime_error when the ICE agent or its thread cannot be made, also when
    // the process has no descriptor left for it (never ending the process).
    explicit PeerConnection(Configuration config = {});
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    State state() const;

    // The offering side: makes the local offer (reported through onLocalDescription) and
    // starts gathering. Channels created before are opened once the connection is up.
    void setLocalDescription();
    // An offer is answered at once (the answer comes through onLocalDescription); an answer
    // completes our own offer. Throws std::logic_error when the description does not fit the
    // connection's state (a second offer with new ICE credentials, an answer without an
    // offer, a closed connection).
    void setRemoteDescription(Description description);
    // Adds a trickled remote candidate (before or after the remote description). Candidates
    // that are not usable (see Candidate::usable), at an address outside
    // Configuration::remoteAddresses, and every one past the 32nd taken are dropped without
    // a word.
    void addRemoteCandidate(Candidate candidate);
    // The remote candidates taken so far, in order.
    std::vector<Candidate> remoteCandidates() const;

    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    // A channel of ours (the offering side in practice), opened once the connection is up.
    std::shared_ptr<DataChannel> createDataChannel(std::string label);

    // Ends the connection for good: channels close, onStateChange reports Closed (once), then
    // no callback fires again and every callback is released.
    void close();

    void onLocalDescription(std::function<void(Description)> callback);
    void onLocalCandidate(std::function<void(Candidate)> callback);
    void onStateChange(std::function<void(State)> callback);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

private:
    std::shared_ptr<detail::Connection> connection_;
};

const char* to_string(PeerConnection::State state);

}  // namespace rtc
