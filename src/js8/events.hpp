#pragma once
// The 60 s block a decode reads and the events a decode reports.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace GFSK8 {

constexpr int kBlockSamples = 720000;

// Submode codes in the order of the block's start and count entries.
constexpr std::array<int, 5> kCodes = {0, 1, 2, 4, 8};

struct DecodeBlock {
    std::vector<std::int16_t> samples = std::vector<std::int16_t>(kBlockSamples);
    std::int32_t utc = 0;
    std::int32_t reference_frequency = 0;
    std::int32_t low = 0;
    std::int32_t high = 0;
    bool emit_events = false;
    std::array<std::int32_t, 5> start{};
    std::array<std::int32_t, 5> count{};
    std::int32_t submode_mask = 0;
};

namespace Event {

struct DecodeStarted {
    std::int32_t submodes;
};
struct SyncStart {
    std::int32_t position;
    std::int32_t size;
};
struct SyncState {
    std::int32_t kind;  // 0 candidate, 1 decoded
    std::int32_t mode;
    float frequency;
    float dt;
    union {
        std::int32_t count;  // kind 0: matching Costas tones
        float score;         // kind 1: sync score
    } sync;
};
struct Decoded {
    std::int32_t utc;
    std::int32_t snr;
    float dt;
    float frequency;
    std::string text;
    std::int32_t type;
    float quality;
    std::int32_t mode;
};
struct DecodeFinished {
    std::uint64_t decoded;
};

}  // namespace Event

using DecodeEvent =
    std::variant<Event::DecodeStarted, Event::SyncStart, Event::SyncState, Event::Decoded, Event::DecodeFinished>;
using EventSink = std::function<void(const DecodeEvent&)>;

}  // namespace GFSK8
