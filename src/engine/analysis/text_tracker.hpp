#pragma once
// Turns the characters the demodulators decode into text events and spot events: lines
// are gathered per track, callsigns are read out of every line, and a call is spotted
// once it is credible and the callsign gate confirms it (or an earlier hearing does).
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/signal.hpp"
#include "engine/modems/modem.hpp"

namespace sig {

class TextTracker {
public:
    struct Config {
        double idle_seconds = 1.5;        // a line ends after this much quiet
        std::size_t max_line = 80;        // a line this long is cut at once
        float min_spot_conf = 0.8f;       // least confidence to be spotted on its own
        double spot_holdoff = 300;        // s between spots of one call and mode; longest wait
        std::shared_ptr<const CallGate> gate;
        bool use_process_gate = true;     // no gate given: take the process-wide one
    };
    struct Pending {
        std::string text;
        double last_text = 0;
        SignalTrack track;
        // The line the limit cut before this one: its words count for the calls at the
        // start of this one ("... DE" | "Q1ABC ...").
        std::string cut_before;
        // Morse: the longest pause the station made between two characters of a word in this
        // transmission, s (the quiet between them less the time the second took to send).
        double char_quiet = 0;
        // How often each word was read on this track, and the spots of calls read once or as
        // often as a near-twin: the track's next lines or its end tell whether a near-twin
        // read as often shows one of them a misreading.
        std::map<std::string, std::int32_t> reads;
        // How often each two words read one after the other make one when joined.
        std::map<std::string, std::int32_t> split_reads;
        std::vector<SignalEvent> read_once;
    };
    struct Heard {
        std::int32_t count = 0;
        double last_heard = 0;
    };
    struct Waiting {
        SignalEvent event;
        double since = 0;
    };

    TextTracker();
    explicit TextTracker(Config config);

    // Events of every line the text completed.
    std::vector<SignalEvent> add(const SignalTrack& track, std::string_view text, double t);
    // Spots released from waiting, then the lines of tracks that have gone quiet.
    std::vector<SignalEvent> tick(double t);
    // Ends the track: its pending line, if any, and the track is forgotten.
    std::vector<SignalEvent> flush(std::uint32_t track_id, double t);
    // The end of the input: what `tick(t)` gives, then every line still pending, however
    // recent its text.
    std::vector<SignalEvent> finish(double t);
    // How long the track's line waits for more text: a slow sender's longest character
    // and word gap must not end it.
    double idle_seconds(const SignalTrack& track) const;
    // The same for a line being gathered: a Morse station's own word gap, however far it
    // spaces its characters, does not end it either.
    double idle_seconds(const Pending& pending) const;

    // The callsign candidates of one line. With `first_word_needs_repeat` the first word
    // counts only when it occurs again later (it may be the tail of a longer word).
    static std::vector<Candidate> extract_callsigns(std::string_view text, bool first_word_needs_repeat = false);
    // The candidates of `text` read as the continuation of `before`: the words of `before`
    // give context ("DE", "CQ") but are no candidates themselves.
    static std::vector<Candidate> extract_callsigns(std::string_view before, std::string_view text,
                                                    bool first_word_needs_repeat);
    // Whether the word has the shape of an amateur callsign (upper case).
    static bool plausible_callsign(std::string_view word);

    // Tracks whose next line may begin in the middle of a word; the owner enters ids.
    std::set<std::uint32_t> late_tracks;

    // Sizes of the tracker's memory, for the owner's checks.
    std::size_t spot_times_size() const { return spot_times_.size(); }
    std::size_t heard_size() const { return heard_.size(); }
    std::size_t waiting_size() const { return waiting_.size(); }

private:
    std::vector<SignalEvent> emit(Pending& pending, double t);
    void time_quiet(Pending& pending, std::string_view text, double t) const;
    std::vector<SignalEvent> release_waiting(double t);
    std::vector<SignalEvent> settle_read_once(Pending& pending, bool ended);
    bool spot_allowed(const std::string& key, double t);
    void forget_old(double t);

    Config config_;
    std::map<std::uint32_t, Pending> pending_;
    std::map<std::string, double> spot_times_;
    std::map<std::string, Heard> heard_;
    std::map<std::string, Waiting> waiting_;
    double next_release_ = 0;
};

}  // namespace sig
