#include "engine/live/analysis_commands.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/analysis/analyzer.hpp"
#include "engine/core/analysis_channel.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/core/known_channels.hpp"
#include "engine/history/event_log.hpp"
#include "engine/live/audio_commands.hpp"
#include "engine/live/hub.hpp"

namespace {

constexpr std::size_t status_cap = 15000;
constexpr std::size_t known_window_limit = 128;
constexpr std::size_t local_channel_limit = 16;

bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

std::string track_line(const std::string& id, double dial, bool usb, const sig::SignalTrack& track,
                       const std::string& text) {
    const double hz = usb ? dial + track.audio_hz : dial - track.audio_hz;
    const double age = std::max(0.0, track.last_seen - track.first_seen);
    char head[256];
    std::snprintf(head, sizeof head, "track id=%s mode=%s%s%s hz=%lld bw=%lld snr=%.1f age=%.1f text=\"", id.c_str(),
                  sig::mode_name(track.mode), track.variant.empty() ? "" : "-", track.variant.c_str(),
                  static_cast<long long>(std::llround(hz)), static_cast<long long>(std::llround(track.bandwidth_hz)),
                  track.snr_db, age);
    return head + sig::escape_text(text) + "\"";
}

std::string status(LiveAudio& hub, const BandScanners& scanners) {
    std::string reply = capture_status_head(hub.capture_centre(), hub.capture_width());
    const auto channels = hub.analysis_channels();
    for (const auto& channel : channels) reply.append("\n").append(analysis_channel_specification(channel));
    // Track lines stop before the answer would pass the cap.
    auto append = [&reply](const std::string& line) {
        if (reply.size() + line.size() + 1 > status_cap) {
            reply += "\n...";
            return false;
        }
        reply += "\n" + line;
        return true;
    };
    for (const auto& channel : channels) {
        auto analyzer = hub.analyzer(channel.id);
        if (!analyzer) continue;
        for (const auto& track : analyzer->snapshot())
            if (!append(track_line(channel.id, channel.frequency, channel.usb, track,
                                   hub.track_text(channel.id, track.id))))
                return reply;
    }
    if (scanners.present())
        for (const auto& band : scanners.tracks())
            for (const auto& track : band.tracks)
                if (!append(track_line(band.id, band.dial, band.usb, track, hub.track_text(band.id, track.id))))
                    return reply;
    return reply;
}

const AnalysisChannel* find(const std::vector<AnalysisChannel>& channels, const std::string& id) {
    for (const auto& c : channels)
        if (c.id == id) return &c;
    return nullptr;
}

void check_limits(const LiveAudio& hub, const AnalysisChannel& channel) {
    std::size_t known = 0, local = 0;
    for (const auto& c : hub.analysis_channels()) (sig::known_channel(c.id) ? known : local) += 1;
    for (const auto& c : hub.audio_channels())
        if (c.socket.empty()) ++local;
    const bool full = sig::known_channel(channel.id) ? known >= known_window_limit : local >= local_channel_limit;
    if (full) throw std::runtime_error("At most 16 audio and analysis channels per SDR");
}

}  // namespace

std::string analysis_command(LiveAudio& hub, const BandScanners& scanners, const std::string& text) {
    if (text == "STATUS") return status(hub, scanners);
    if (starts(text, "REMOVE ")) {
        const std::string id = text.substr(7);
        if (!valid_audio_id(id)) throw std::runtime_error("Invalid analysis ID");
        hub.remove_analysis(id);
        hub.forget_track_text(id);
    } else if (starts(text, "SET ") || starts(text, "ADD ")) {
        const bool add = starts(text, "ADD ");
        AnalysisChannel channel = parse_analysis_channel(text.substr(4));
        validate_analysis_capture(channel, hub.capture_centre(), hub.capture_width());
        const auto channels = hub.analysis_channels();
        const AnalysisChannel* old = find(channels, channel.id);
        if (add) {
            if (old) throw std::runtime_error("Analysis ID already exists; remove it before replacing it");
            check_limits(hub, channel);
            hub.put_analysis(channel, channel.enabled ? hub.make_analyzer(channel) : nullptr, false);
        } else {
            if (!old) throw std::runtime_error("Analysis channel does not exist");
            AnalysisChannel same = channel;
            same.enabled = old->enabled;
            std::shared_ptr<sig::Analyzer> analyzer;
            if (channel.enabled && same == *old) {
                // Unchanged settings: decoding goes on without a gap, track texts stay.
                analyzer = hub.analyzer(channel.id);
                if (!analyzer) analyzer = hub.make_analyzer(channel);
            } else {
                if (channel.enabled) analyzer = hub.make_analyzer(channel);
                hub.forget_track_text(channel.id);
            }
            hub.put_analysis(channel, std::move(analyzer), true);
        }
    } else {
        throw std::runtime_error("Expected ANALYZE ADD, SET, REMOVE or STATUS");
    }
    if (scanners.exclude) scanners.exclude(hub.rtty_exclusions());
    return "OK";
}
