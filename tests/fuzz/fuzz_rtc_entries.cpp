// The fuzz entries of the WebRTC layer, in a library of their own so that their programs
// need nothing of the engine.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_entries.hpp"
#include "rtc/channel_message.hpp"
#include "rtc/configuration.hpp"
#include "rtc/description.hpp"

namespace fuzz {

// The first byte only picks the description type, odd for an answer and even for an offer, and the
// rest is the text. A one-byte input therefore still runs, with empty text.
void sdp(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::string type = data[0] & 1 ? "answer" : "offer";
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        // Round trip: what was read is written out and read again, and both readings must agree in
        // each compared field. Text refused with std::invalid_argument is a normal outcome; an
        // exception of another type leaves the function and ends the run as a finding.
        const rtc::Description read(text, type);
        const rtc::Description again(read.generateSdp(), type);
        if (again.fingerprint() != read.fingerprint() || again.iceUfrag() != read.iceUfrag() ||
            again.icePwd() != read.icePwd() || again.mid() != read.mid() || again.role() != read.role() ||
            again.sctpPort() != read.sctpPort() || again.maxMessageSize() != read.maxMessageSize() ||
            again.candidates().size() != read.candidates().size())
            std::abort();
        // The sizes were found equal just above, so i is a valid index into both lists.
        for (std::size_t i = 0; i < read.candidates().size(); ++i)
            if (again.candidates()[i].candidate() != read.candidates()[i].candidate()) std::abort();
    } catch (const std::invalid_argument&) {
    }
    // Every line also as a trickled candidate and as an ICE server text.
    std::size_t at = 0;
    // Splits at newlines: "a\nb" gives "a" and "b". A newline at the very end gives no empty last
    // line, because at then equals the size, while an empty line in the middle is tried like the
    // others.
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        try {
            const rtc::Candidate candidate(line, "0");
            const bool usable = candidate.usable(true);
            const rtc::Candidate again(candidate.candidate(), "0");
            if (again.candidate() != candidate.candidate() || again.usable(true) != usable) std::abort();
            if (candidate.usable(false) && !usable) std::abort();  // loopback only ever adds
        } catch (const std::invalid_argument&) {
        }
        try {
            rtc::IceServer server(line);
            if (server.hostname.empty() || server.port == 0) std::abort();
        } catch (const std::invalid_argument&) {
        }
    }
}

void channel_message(const std::uint8_t* data, std::size_t size) {
    const auto read = rtc::detail::read_channel_message(data, size);
    if (!read) return;
    const auto written = read->kind == rtc::detail::ChannelMessage::Kind::Open ? rtc::detail::write_channel_open(read->open)
                                                                               : rtc::detail::write_channel_ack();
    // The sizes are compared first, so std::equal cannot read past data. Demanding the same bytes
    // back means the reader may not accept a message with spare bytes or a second spelling.
    if (written.size() != size || !std::equal(written.begin(), written.end(), data)) std::abort();
}

}  // namespace fuzz
