#pragma once
// The data-channel establishment messages (DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK) carried
// with the control payload id on a channel's SCTP stream, and the payload ids themselves.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc::detail {

enum Ppid : std::uint32_t {
    PpidControl = 50,
    PpidString = 51,
    PpidBinary = 53,
    PpidStringEmpty = 56,
    PpidBinaryEmpty = 57,
};

struct ChannelOpen {
    std::uint8_t channel_type = 0;  // 0x00 reliable; 0x80 bit unordered; low bits the PR policy
    std::uint16_t priority = 0;
    std::uint32_t reliability = 0;
    std::string label;
    std::string protocol;

    bool unordered() const { return (channel_type & 0x80) != 0; }
};

struct ChannelMessage {
    enum class Kind { Open, Ack } kind = Kind::Ack;
    ChannelOpen open;  // for Kind::Open
};

// Reads one control message; nothing for anything malformed or unknown.
std::optional<ChannelMessage> read_channel_message(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> write_channel_open(const ChannelOpen& open);
std::vector<std::uint8_t> write_channel_ack();

}  // namespace rtc::detail
