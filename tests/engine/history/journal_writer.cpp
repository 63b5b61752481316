// Appends events to a signal journal, as one engine would: journal_writer PATH COUNT ID.
// Events rotate through four kinds; the text of each names the writer and its number.
#include <cstdlib>
#include <string>

#include "engine/history/event_log.hpp"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    sig::JournalSink sink(argv[1]);
    const int count = std::atoi(argv[2]);
    const std::string id = argv[3];
    const sig::ChannelInfo info{"ch" + id, "receiver " + id};
    for (int i = 0; i < count; ++i) {
        sig::SignalEvent e;
        e.time = 1710512553 + i;
        e.mode = sig::SignalMode::RTTY;
        e.rf_hz = 14085000;
        e.track = static_cast<std::uint32_t>(i);
        // Long lines, so a torn append would show.
        e.text = "w" + id + " n" + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 7) * 1500, 'x');
        switch (i % 4) {
        case 0:
            e.kind = sig::EventKind::text;
            e.calls = {{"QA1AA", "JO65", 0.95f, "DE", "Utopia", ""}, {"QB2BB", "", 0.3f, "BARE", "", ""}};
            break;
        case 1:
            e.kind = sig::EventKind::spot;
            e.call = "QA1AA";
            e.conf = 0.95f;
            e.calls = {{"QA1AA", "JO65", 0.95f, "DE", "Utopia", "KNOWN"}};
            break;
        case 2:
            e.kind = sig::EventKind::detected;
            e.variant = "45.45/170";
            break;
        default:
            e.kind = sig::EventKind::decoder_stopped;
            e.seconds = i;
            e.chars = static_cast<std::uint64_t>(i) * 3;
            break;
        }
        sink.emit(info, e);
    }
    return 0;
}
