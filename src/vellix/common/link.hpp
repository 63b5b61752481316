#pragma once
// The broker link between the service and the receiver broker: length-prefixed frames
// over one local stream connection. A frame is [u32 little-endian length = 1 + payload
// size, 1..0x100000][u8 type][payload]; type 0 carries one JSON object whose string
// member "t" names its kind, type 1 listener data [kind][u16 little-endian listener][data].
#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellix {

inline constexpr std::uint32_t max_frame_length = 0x100000;  // type byte + payload

inline constexpr std::uint8_t frame_text = 0;
inline constexpr std::uint8_t frame_data = 1;

// Kinds of listener data.
inline constexpr std::uint8_t data_pcm16 = 1;
inline constexpr std::uint8_t data_row = 2;  // the only droppable kind
inline constexpr std::uint8_t data_opus = 3;
inline constexpr std::uint8_t data_adpcm = 4;

// The reading side of one connection; a new reader for every new connection.
class FrameReader {
public:
    // Blocks until one whole frame is buffered. False when the connection ended or
    // failed, or the length field is 0 or above 0x100000 (the link is then gone).
    bool read(int socket, std::uint8_t& type, std::string& payload);
    // The same over bytes handed in by the caller (a non-blocking reader): appends them
    // and takes at most one frame per call. `bad` turns true at a bad length.
    void feed(std::string_view bytes);
    bool next(std::uint8_t& type, std::string& payload, bool& bad);
    // Whether a whole frame (or a bad length) is buffered: `read` then returns at once.
    bool holds_frame() const;

private:
    std::string buffer_;
    std::size_t start_ = 0;  // where the frames not yet taken begin
};

// A whole frame (header and payload); nothing when type byte and payload exceed
// 0x100000 bytes (the writer then gives the link up).
std::optional<std::string> frame(std::uint8_t type, std::string_view payload);
// A text frame of the object as serialised (writers put "t" first).
std::optional<std::string> text_frame(const boost::json::object& message);
// A listener data frame; the listener number travels as its low 16 bits.
std::optional<std::string> data_frame(std::uint8_t kind, unsigned listener, std::string_view data);

// One listener data payload taken apart; nothing when it has 2 bytes or fewer.
struct ListenerData {
    std::uint8_t kind = 0;
    unsigned listener = 0;
    std::string_view data;
};
std::optional<ListenerData> listener_data(std::string_view payload);

// A text payload read as a message: a JSON object with a string "t"; nothing otherwise.
std::optional<boost::json::object> message_of(std::string_view payload);

// Sends every byte; on a failed (or timed-out) send the socket is shut down in both
// directions, so the reading side sees the end of the link. The caller holds its link lock.
bool write_frame(int socket, std::string_view bytes);
// Shuts the link down in both directions (a message too large for one frame).
void give_up_link(int socket);

}  // namespace vellix
