/*
 * Converts data-channel control messages between big-endian wire bytes and ChannelMessage or
 * ChannelOpen. Reading checks the type byte and the lengths before it copies text, so a message is
 * taken whole or refused; writing lays out the same twelve-byte header, then label and protocol.
 * No state is kept between calls.
 */
#include "rtc/channel_message.hpp"

namespace rtc::detail {

namespace {

constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
constexpr std::size_t kOpenHeader = 12;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::optional<ChannelMessage> read_channel_message(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) return std::nullopt;
    // An ack is exactly one byte; a default ChannelMessage already has Kind::Ack.
    if (data[0] == kAck) return size == 1 ? std::optional<ChannelMessage>(ChannelMessage{}) : std::nullopt;
    if (data[0] != kOpen || size < kOpenHeader) return std::nullopt;
    ChannelMessage message;
    message.kind = ChannelMessage::Kind::Open;
    auto& open = message.open;
    open.channel_type = data[1];
    // The mask drops the unordered bit: 0x81 is judged as 0x01, while 0x03 is refused.
    switch (open.channel_type & 0x7F) {
    case 0x00: case 0x01: case 0x02: break;
    default: return std::nullopt;
    }
    open.priority = be16(data + 2);
    open.reliability = be32(data + 4);
    const std::size_t label = be16(data + 8), protocol = be16(data + 10);
    // The sizes must add up exactly, which keeps the copies below in bounds: label 3 and protocol
    // 0 need 15 bytes, no more and no fewer.
    if (kOpenHeader + label + protocol != size) return std::nullopt;
    open.label.assign(reinterpret_cast<const char*>(data + kOpenHeader), label);
    open.protocol.assign(reinterpret_cast<const char*>(data + kOpenHeader + label), protocol);
    return message;
}

std::vector<std::uint8_t> write_channel_open(const ChannelOpen& open) {
    std::vector<std::uint8_t> out{kOpen, open.channel_type};
    put16(out, open.priority);
    // Most significant byte first, as be32 reads it.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(open.reliability >> shift));
    put16(out, static_cast<std::uint16_t>(open.label.size()));
    put16(out, static_cast<std::uint16_t>(open.protocol.size()));
    out.insert(out.end(), open.label.begin(), open.label.end());
    out.insert(out.end(), open.protocol.begin(), open.protocol.end());
    return out;
}

std::vector<std::uint8_t> write_channel_ack() { return {kAck}; }

}  // namespace rtc::detail
