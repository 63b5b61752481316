/*
 * Builds and takes apart the link's frames and moves them over a socket. Incoming bytes gather in
 * the reader's buffer, next() cuts whole frames from it, and message_of() or listener_data() then
 * reads the payload according to the frame's type. Outgoing payloads go through frame(), whose
 * result write_frame() sends.
 */
#include "vellix/common/link.hpp"

#include <sys/socket.h>

#include "platform/local_socket.hpp"

namespace vellix {

namespace {

// The cast through unsigned char keeps bytes from 0x80 up from sign-extending into the higher
// ones. Bytes 05 01 00 00 give 261.
std::uint32_t read_u32(const char* bytes) {
    auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

}  // namespace

// False with `bad` unset means more bytes are needed. After a bad length nothing is consumed, so
// each further call reports it again.
bool FrameReader::next(std::uint8_t& type, std::string& payload, bool& bad) {
    bad = false;
    const std::size_t held = buffer_.size() - start_;
    if (held < 4) return false;
    std::uint32_t length = read_u32(buffer_.data() + start_);
    // Judged before waiting for the body, so an oversized length can't make the buffer grow
    // towards it.
    if (length == 0 || length > max_frame_length) {
        bad = true;
        return false;
    }
    if (held < std::size_t{length} + 4) return false;
    type = static_cast<std::uint8_t>(buffer_[start_ + 4]);
    payload.assign(buffer_, start_ + 5, length - 1);
    // Taken frames are cut from the front once the buffer is spent, not one by one.
    start_ += std::size_t{length} + 4;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return true;
}

// A bad length counts as true because read() then fails without waiting on the socket.
bool FrameReader::holds_frame() const {
    const std::size_t held = buffer_.size() - start_;
    if (held < 4) return false;
    const std::uint32_t length = read_u32(buffer_.data() + start_);
    return length == 0 || length > max_frame_length || held >= std::size_t{length} + 4;
}

void FrameReader::feed(std::string_view bytes) {
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

// The buffer is tried before the socket: one receive may bring several frames, and waiting first
// could block while one is already here.
bool FrameReader::read(int socket, std::uint8_t& type, std::string& payload) {
    char chunk[65536];
    for (;;) {
        bool bad = false;
        if (next(type, payload, bad)) return true;
        if (bad) return false;
        std::size_t got = 0;
        if (!platform::os::receive_some(socket, chunk, sizeof chunk, got) || got == 0) return false;
        feed(std::string_view(chunk, got));
    }
}

std::optional<std::string> frame(std::uint8_t type, std::string_view payload) {
    std::size_t length = payload.size() + 1;
    if (length > max_frame_length) return std::nullopt;
    std::string bytes;
    bytes.reserve(length + 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    bytes.push_back(static_cast<char>(type));
    bytes.append(payload);
    return bytes;
}

std::optional<std::string> text_frame(const boost::json::object& message) {
    return frame(frame_text, boost::json::serialize(message));
}

// The 4 added to the data size are the type byte, the kind and the two listener bytes. Listener
// 300 travels as 2C 01.
std::optional<std::string> data_frame(std::uint8_t kind, unsigned listener, std::string_view data) {
    if (data.size() + 4 > max_frame_length) return std::nullopt;
    std::string payload;
    payload.reserve(data.size() + 3);
    payload.push_back(static_cast<char>(kind));
    payload.push_back(static_cast<char>(listener & 0xff));
    payload.push_back(static_cast<char>((listener >> 8) & 0xff));
    payload.append(data);
    return frame(frame_data, payload);
}

// `data` is a view into the payload, so the payload's bytes must outlive the result. Exactly 3
// bytes give empty data.
std::optional<ListenerData> listener_data(std::string_view payload) {
    if (payload.size() <= 2) return std::nullopt;
    ListenerData d;
    d.kind = static_cast<std::uint8_t>(payload[0]);
    d.listener = static_cast<unsigned char>(payload[1]) | static_cast<unsigned>(static_cast<unsigned char>(payload[2])) << 8;
    d.data = payload.substr(3);
    return d;
}

std::optional<boost::json::object> message_of(std::string_view payload) {
    boost::json::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 32;
    boost::json::value v = boost::json::parse(payload, ec, {}, options);
    if (ec || !v.is_object()) return std::nullopt;
    auto* t = v.as_object().if_contains("t");
    if (!t || !t->is_string()) return std::nullopt;
    return std::move(v.as_object());
}

// A send may take only part of the bytes, hence the loop. After a failure the peer may hold half a
// frame and could no longer find the next boundary, so the link is ended rather than reused.
bool write_frame(int socket, std::string_view bytes) {
    if (socket < 0) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        long n = platform::os::send_no_signal(socket, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            give_up_link(socket);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The descriptor stays open after this; closing it remains the owner's job.
void give_up_link(int socket) {
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

}  // namespace vellix
