#include "engine/analysis/text_tracker.hpp"

#include <algorithm>

#include "engine/modems/cw.hpp"

namespace sig {

namespace {

// How long a hearing of a call is remembered.
constexpr double heard_seconds = 600;
// Most spots that wait for the gate's confirmation at once.
constexpr std::size_t max_waiting = 512;
// Olivia sends a character in seconds at its slowest.
constexpr double olivia_idle_seconds = 5;
// A Morse line waits, in dot lengths, for the longest character (19, such as "0") after a
// word gap (7), with room for a hand's uneven timing.
constexpr double cw_idle_dots = 30;
// The longest character ("0") and the room for an uneven hand, in dots.
constexpr double cw_longest_character_dots = 23;

bool letter(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool line_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }


bool plausible_grid(std::string_view w) {
    if (w.size() != 4 && w.size() != 6) return false;
    auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
    if (!in(w[0], 'A', 'R') || !in(w[1], 'A', 'R') || !digit(w[2]) || !digit(w[3])) return false;
    return w.size() == 4 || (in(w[4], 'A', 'X') && in(w[5], 'A', 'X'));
}

void merge(std::vector<Candidate>& list, const Candidate& candidate) {
    auto same = std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.call == candidate.call; });
    if (same == list.end()) {
        list.push_back(candidate);
        return;
    }
    if (candidate.conf > same->conf) {
        same->conf = candidate.conf;
        same->evidence = candidate.evidence;
    }
    if (same->grid.empty()) same->grid = candidate.grid;
}

// `longer` is a longer form of `call`: it begins or ends with it.
bool longer_form(const std::string& longer, const std::string& call) {
    return longer.size() > call.size() && (longer.starts_with(call) || longer.ends_with(call));
}

// A line ended by quiet ends the transmission: the next begins afresh.
void end_transmission(TextTracker::Pending& pending) {
    pending.text.clear();
    pending.cut_before.clear();
    pending.char_quiet = 0;
}

std::string spot_key(const std::string& call, SignalMode mode) { return call + "|" + mode_name(mode); }

SignalEvent spot_from(const SignalEvent& text_event, const Candidate& s) {
    SignalEvent spot = text_event;
    spot.kind = EventKind::spot;
    spot.text.clear();
    spot.calls = {s};
    spot.call = s.call;
    spot.conf = s.conf;
    return spot;
}

// The words of a line, upper case, stripped of what cannot be part of a call at either end.
void split_words(std::string_view text, std::vector<std::string>& words) {
    std::string word;
    auto end_word = [&]() {
        auto keep = [](char c) { return letter(c) || digit(c) || c == '/'; };
        std::size_t a = 0, b = word.size();
        while (a < b && !keep(word[a])) ++a;
        while (b > a && !keep(word[b - 1])) --b;
        if (b > a) words.push_back(word.substr(a, b - a));
        word.clear();
    };
    for (unsigned char c : text) {
        if (line_space(c)) end_word();
        else word += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    end_word();
}

// The time a Morse station takes to send the characters of `text` at `dots_per_second`,
// with the usual three dots between them.
double keyed_seconds(std::string_view text, double dots_per_second) {
    double dots = 0;
    int characters = 0;
    for (char c : text) {
        const std::string pattern = CwModem::morse_encode(c);
        if (pattern.empty()) continue;
        for (char e : pattern) dots += e == '-' ? 4 : 2;
        dots += characters++ > 0 ? 2 : -1;
    }
    return dots / dots_per_second;
}

void append(std::vector<SignalEvent>& to, std::vector<SignalEvent>&& from) {
    for (auto& e : from) to.push_back(std::move(e));
}

// Distinct callsign-shaped words a track's reading counts keep; past it the words read once go.
constexpr std::size_t most_reads = 256;

// A spot waiting on the track's further readings; one of a call already waiting is kept.
void hold_read_once(TextTracker::Pending& pending, SignalEvent spot) {
    auto& held = pending.read_once;
    if (std::any_of(held.begin(), held.end(), [&](const SignalEvent& e) { return e.call == spot.call; })) return;
    if (held.size() >= most_reads) held.erase(held.begin());
    held.push_back(std::move(spot));
}

// Two calls one misreading apart: a letter read wrong, lost or gained, or a word gap lost
// that joined a short word to the call ("ZS2F FB" read "ZS2FFB").
bool near_twins(const std::string& a, const std::string& b) {
    if (a == b) return false;
    const std::string& s = a.size() <= b.size() ? a : b;
    const std::string& l = a.size() <= b.size() ? b : a;
    if (l.size() - s.size() >= 1 && l.size() - s.size() <= 4 &&
        (l.compare(0, s.size(), s) == 0 || l.compare(l.size() - s.size(), s.size(), s) == 0))
        return true;
    if (l.size() - s.size() > 1) return false;
    std::size_t i = 0;
    while (i < s.size() && s[i] == l[i]) ++i;
    // One letter different, or one more in the longer.
    const std::size_t skip = l.size() == s.size() ? 1 : 0;
    return s.compare(i + skip, std::string::npos, l, i + 1, std::string::npos) == 0;
}

// A word in Morse: each character's dots and dashes, a gap between characters.
std::string morse_of(std::string_view word) {
    std::string out;
    for (char c : word) {
        if (!out.empty()) out += ' ';
        out += CwModem::morse_encode(c);
    }
    return out;
}

// The fewest misreadings (a dot or dash read wrong, gained or lost; a gap between characters
// gained or lost) that make Morse `a` into Morse `b` or, `within`, into some stretch of it.
std::size_t morse_edits(const std::string& a, const std::string& b, bool within) {
    std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = within ? 0 : j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        next[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // A gap is never read as a mark: only lost or gained.
            const std::size_t swap = a[i - 1] == b[j - 1] ? 0 : (a[i - 1] == ' ' || b[j - 1] == ' ') ? 2 : 1;
            next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + swap});
        }
        std::swap(row, next);
    }
    return within ? *std::min_element(row.begin(), row.end()) : row.back();
}

// A Morse reading misread once in every eight signs (marks and gaps) is still the same call.
constexpr std::size_t signs_per_misreading = 8;
// Words run together past this many characters are not searched for a call's misreading:
// the work a line costs stays small whatever a decoder writes.
constexpr std::size_t longest_searched = 32;

// Two Morse readings one of which may be the other misread: `word` another call, or a word
// that is no call (a misreading, or words run together) of which a stretch is.
bool morse_twins(const std::string& call, const std::string& word) {
    if (word == call || word.size() < 2 || word.size() > longest_searched) return false;
    const std::string a = morse_of(call), b = morse_of(word);
    const std::size_t allowed = std::max<std::size_t>(1, a.size() / signs_per_misreading);
    return morse_edits(a, b, !plausible_callsign(word)) <= allowed;
}

// How often `call` was read on the track: whole, in two words, or inside words run together.
std::int32_t readings(const TextTracker::Pending& pending, const std::string& call) {
    const auto split = pending.split_reads.find(call);
    std::int32_t n = split == pending.split_reads.end() ? 0 : split->second;
    for (const auto& [word, count] : pending.reads)
        if (word == call || (word.size() > call.size() && !plausible_callsign(word) &&
                             word.find(call) != std::string::npos))
            n += count;
    return n;
}

// The short words of operating that follow a call ("DE Q1AB K"); any other word of one or
// two characters after a call may be its end, cut off by a gap read inside it.
bool operating_word(std::string_view w) {
    constexpr std::string_view words[] = {"K",  "R",  "KN", "SK", "BK", "TU", "UR", "ES", "GM", "GA", "GE",
                                          "OM", "HR", "FB", "DE", "CQ", "DX", "AR", "AS", "BT", "HW"};
    return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// Whether `call` was read, as often as it was read at all, followed by a word that may be its
// own end ("Q1AB C" for "Q1ABC").
bool cut_short_as_often(const TextTracker::Pending& pending, const std::string& call, std::int32_t n) {
    for (auto it = pending.split_reads.lower_bound(call); it != pending.split_reads.end(); ++it) {
        const std::string& joined = it->first;
        if (joined.compare(0, call.size(), call) != 0) break;
        const std::size_t extra = joined.size() - call.size();
        if (extra >= 1 && extra <= 2 && it->second >= n && plausible_callsign(joined) &&
            !operating_word(std::string_view(joined).substr(call.size())))
            return true;
    }
    return false;
}

// Whether another reading on the track, read as often as `call` or more, is one misreading
// from it: then either may be the misreading of the other. Morse is misread mark by mark,
// so a word that is no call, or a stretch of one, counts too; so does the call read with a
// gap inside its end.
bool twin_read_as_often(const TextTracker::Pending& pending, const std::string& call) {
    const std::int32_t n = readings(pending, call);
    const bool morse = pending.track.mode == SignalMode::CW;
    if (cut_short_as_often(pending, call, n)) return true;
    return std::any_of(pending.reads.begin(), pending.reads.end(), [&](const auto& r) {
        if (r.second < n || r.first == call) return false;
        if (plausible_callsign(r.first) && near_twins(r.first, call)) return true;
        return morse && r.first.find(call) == std::string::npos && morse_twins(call, r.first);
    });
}


}  // namespace

bool TextTracker::plausible_callsign(std::string_view word) { return ::plausible_callsign(word); }

std::vector<Candidate> TextTracker::extract_callsigns(std::string_view text, bool first_word_needs_repeat) {
    return extract_callsigns({}, text, first_word_needs_repeat);
}

std::vector<Candidate> TextTracker::extract_callsigns(std::string_view before, std::string_view text,
                                                      bool first_word_needs_repeat) {
    std::vector<std::string> words;
    split_words(before, words);
    // Words before `first` are context only.
    const std::size_t first = words.size();
    split_words(text, words);

    const std::size_t n = words.size();
    std::vector<bool> shaped(n), used(n, false);
    for (std::size_t i = 0; i < n; ++i) shaped[i] = plausible_callsign(words[i]);
    if (first_word_needs_repeat && n > first &&
        std::find(words.begin() + long(first) + 1, words.end(), words[first]) == words.end())
        shaped[first] = false;

    auto nearby_grid = [&](std::size_t k) -> std::string {
        for (long offset : {1L, -1L, 2L, -2L}) {
            long j = static_cast<long>(k) + offset;
            if (j >= 0 && j < static_cast<long>(n) && plausible_grid(words[j])) return words[j];
        }
        return {};
    };
    auto candidate = [&](std::size_t k, float conf, const char* evidence) {
        Candidate c;
        c.call = words[k];
        c.grid = nearby_grid(k);
        c.conf = conf;
        c.evidence = evidence;
        return c;
    };

    std::vector<Candidate> result;
    // The context's own calls were rated with its line.
    for (std::size_t k = 0; k < first; ++k) used[k] = true;
    for (std::size_t k = std::max<std::size_t>(first, 1); k < n; ++k) {
        if (!shaped[k]) continue;
        const std::string& previous = words[k - 1];
        if (previous == "DE") {
            for (std::size_t j = k - 1; j-- > first && shaped[j];) {
                used[j] = true;
                merge(result, candidate(j, 0.3f, "ADDRESSEE"));
            }
            used[k] = true;
            merge(result, candidate(k, 0.95f, "DE"));
        } else if (previous == "CQ" || previous == "DX" || previous == "TEST") {
            used[k] = true;
            merge(result, candidate(k, 0.9f, "CQ"));
        } else if (shaped[k - 1] && previous == words[k] && used[k - 1]) {
            used[k] = true;
        }
    }
    std::map<std::string, int> count;
    for (std::size_t k = first; k < n; ++k)
        if (shaped[k] && !used[k]) ++count[words[k]];
    for (std::size_t k = first; k < n; ++k) {
        if (!shaped[k] || used[k]) continue;
        if (std::any_of(result.begin(), result.end(), [&](const Candidate& c) { return c.call == words[k]; })) continue;
        bool repeated = count[words[k]] >= 2;
        merge(result, candidate(k, repeated ? 0.6f : 0.3f, repeated ? "REPEAT" : "BARE"));
    }
    return result;
}

TextTracker::TextTracker() : TextTracker(Config{}) {}

TextTracker::TextTracker(Config config) : config_(std::move(config)) {
    if (!config_.gate && config_.use_process_gate) config_.gate = call_gate();
}

std::vector<SignalEvent> TextTracker::add(const SignalTrack& track, std::string_view text, double t) {
    Pending& pending = pending_[track.id];
    pending.track = track;
    time_quiet(pending, text, t);
    std::string& line = pending.text;
    for (unsigned char c : text) {
        if (line_space(c)) {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else if (c >= 32 && c != 127) {
            line += static_cast<char>(c);
        }
    }
    if (line.empty()) return {};
    pending.last_text = t;
    std::vector<SignalEvent> events;
    const std::size_t limit = config_.max_line;
    while (limit > 0 && line.size() >= limit) {
        std::size_t space = line.rfind(' ', limit);
        std::string rest;
        if (space != std::string::npos && space > limit / 2) {
            rest = line.substr(space + 1);
            line.resize(space);
        } else {
            rest = line.substr(limit);
            line.resize(limit);
        }
        append(events, emit(pending, t));
        pending.cut_before = line;
        line = std::move(rest);
    }
    return events;
}

// Notes the quiet before `text` came, when it continues a word: what is left of it once the
// time its characters took to send is taken away is the station's pause between characters.
void TextTracker::time_quiet(Pending& pending, std::string_view text, double t) const {
    const SignalTrack& track = pending.track;
    if (track.mode != SignalMode::CW || track.symbol_rate <= 0 || pending.text.empty() || text.empty()) return;
    if (pending.text.back() == ' ' || line_space(static_cast<unsigned char>(text.front()))) return;
    const double quiet = t - pending.last_text - keyed_seconds(text, track.symbol_rate);
    pending.char_quiet = std::max(pending.char_quiet, quiet);
}

double TextTracker::idle_seconds(const SignalTrack& track) const {
    double idle = config_.idle_seconds;
    if (track.mode == SignalMode::OLIVIA) idle = std::max(olivia_idle_seconds, idle);
    if (track.mode == SignalMode::CW && track.symbol_rate > 0) idle = std::max(cw_idle_dots / track.symbol_rate, idle);
    return idle;
}

double TextTracker::idle_seconds(const Pending& pending) const {
    const SignalTrack& track = pending.track;
    double idle = idle_seconds(track);
    if (track.mode != SignalMode::CW || track.symbol_rate <= 0) return idle;
    // A station that spaces its characters far apart spaces its words as far (7 to 3): the
    // line waits for such a word gap, or the one its decoder learnt (a replayed start comes
    // all at once and shows no quiet), and the longest character after it.
    const double word_pause = std::max(pending.char_quiet * 7 / 3, track.word_pause_s);
    return std::max(idle, word_pause + cw_longest_character_dots / track.symbol_rate);
}

std::vector<SignalEvent> TextTracker::tick(double t) {
    std::vector<SignalEvent> events = release_waiting(t);
    for (auto& [id, pending] : pending_) {
        if (!pending.text.empty() && t - pending.last_text >= idle_seconds(pending)) {
            append(events, emit(pending, t));
            end_transmission(pending);
        }
    }
    forget_old(t);
    return events;
}

std::vector<SignalEvent> TextTracker::finish(double t) {
    std::vector<SignalEvent> events = tick(t);
    for (auto& [id, pending] : pending_) {
        if (!pending.text.empty()) {
            append(events, emit(pending, t));
            end_transmission(pending);
        }
        append(events, settle_read_once(pending, true));
    }
    return events;
}

std::vector<SignalEvent> TextTracker::flush(std::uint32_t track_id, double t) {
    std::vector<SignalEvent> events;
    if (auto it = pending_.find(track_id); it != pending_.end()) {
        if (!it->second.text.empty()) events = emit(it->second, t);
        append(events, settle_read_once(it->second, true));
        pending_.erase(it);
    }
    late_tracks.erase(track_id);
    return events;
}

// Drops the spot times and hearings that can no longer matter: no event yet to come is
// older than the oldest line still gathering or spot still waiting.
void TextTracker::forget_old(double t) {
    double oldest = t;
    for (const auto& [id, pending] : pending_)
        if (!pending.text.empty() && pending.last_text > 0) oldest = std::min(oldest, pending.last_text);
    for (const auto& [key, waiting] : waiting_) oldest = std::min(oldest, waiting.since);
    std::erase_if(spot_times_, [&](const auto& entry) { return oldest - entry.second >= config_.spot_holdoff; });
    std::erase_if(heard_, [&](const auto& entry) { return oldest - entry.second.last_heard > heard_seconds; });
}

std::vector<SignalEvent> TextTracker::emit(Pending& pending, double t) {
    std::string_view line = pending.text;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (line.empty()) return {};
    const double v = pending.last_text > 0 ? pending.last_text : t;
    const SignalTrack& track = pending.track;

    SignalEvent text_event;
    text_event.kind = EventKind::text;
    text_event.time = v;
    text_event.mode = track.mode;
    text_event.variant = track.variant;
    text_event.audio_hz = track.audio_hz;
    text_event.bw_hz = track.bandwidth_hz;
    text_event.snr = track.level();
    text_event.track = track.id;
    text_event.text = std::string(line);

    const bool late = late_tracks.erase(track.id) > 0;
    std::vector<Candidate> found = extract_callsigns(pending.cut_before, line, late);
    std::vector<std::string> words;
    split_words(line, words);
    // Every word: a call's misreading need not have a call's shape. Two words may be one
    // read with a gap inside it.
    for (std::size_t k = 0; k < words.size(); ++k) {
        ++pending.reads[words[k]];
        if (k + 1 < words.size()) ++pending.split_reads[words[k] + words[k + 1]];
    }
    // The words read least go first, however long the track lasts.
    for (auto* counts : {&pending.reads, &pending.split_reads})
        for (std::int32_t least = 2; counts->size() > most_reads; least *= 2)
            std::erase_if(*counts, [&](const auto& r) { return r.second < least; });

    std::erase_if(heard_, [&](const auto& entry) { return v - entry.second.last_heard > heard_seconds; });

    // A call decoded without its first or last characters, or without its suffix,
    // gives way to the longer form heard in this line or recently.
    std::vector<Candidate> calls;
    for (const auto& c : found) {
        bool shorter = std::any_of(found.begin(), found.end(), [&](const Candidate& o) { return longer_form(o.call, c.call); }) ||
                       std::any_of(heard_.begin(), heard_.end(), [&](const auto& h) { return longer_form(h.first, c.call); });
        if (!shorter) calls.push_back(c);
    }

    std::vector<std::optional<double>> earlier(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (auto h = heard_.find(calls[i].call); h != heard_.end()) earlier[i] = h->second.last_heard;

    std::vector<CallVerdict> verdicts;
    if (config_.gate) {
        for (auto& c : calls) {
            verdicts.push_back(config_.gate->check(c.call));
            c.country = verdicts.back().country;
        }
    }

    for (auto& c : calls) {
        std::erase_if(heard_, [&](const auto& h) { return longer_form(c.call, h.first); });
        Heard& h = heard_[c.call];
        h.count += c.evidence == "REPEAT" ? 2 : 1;
        h.last_heard = v;
        if (c.evidence == "BARE" && h.count > 1) {
            c.conf = 0.6f;
            c.evidence = "REPEAT";
        }
    }

    text_event.calls = calls;
    std::vector<SignalEvent> events{text_event};
    append(events, settle_read_once(pending, false));

    // A call is spotted only when the text makes it credible: read more than once, or once
    // with its context, and no near-twin of it read on the track as often.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Candidate& c = calls[i];
        const std::string key = spot_key(c.call, track.mode);
        const bool twin = twin_read_as_often(pending, c.call);
        if (!config_.gate) {
            if (c.conf < config_.min_spot_conf) continue;
            // Read once, or as often as a near-twin: the track's further readings decide.
            if (readings(pending, c.call) < 2 || twin) hold_read_once(pending, spot_from(text_event, c));
            else if (spot_allowed(key, v)) events.push_back(spot_from(text_event, c));
            continue;
        }
        const CallVerdict& verdict = verdicts[i];
        auto waiting = waiting_.find(key);
        if (!verdict.country_ok || twin) {
            if (waiting != waiting_.end()) waiting_.erase(waiting);
            continue;
        }
        const bool credible = c.conf >= config_.min_spot_conf;
        if (!credible && waiting == waiting_.end()) continue;
        if (auto last = spot_times_.find(key); last != spot_times_.end() && config_.spot_holdoff > v - last->second) {
            if (waiting != waiting_.end()) waiting_.erase(waiting);
            continue;
        }
        Candidate s = credible ? c : waiting->second.event.calls.front();
        if (s.grid.empty()) s.grid = c.grid;
        s.country = verdict.country;
        s.check = verdict.evidence;
        if (s.check.empty() && earlier[i] && *earlier[i] < v && v - *earlier[i] <= config_.spot_holdoff)
            s.check = "REPEAT";
        if (!s.check.empty()) {
            if (waiting != waiting_.end()) waiting_.erase(waiting);
            spot_times_[key] = v;
            events.push_back(spot_from(text_event, s));
            continue;
        }
        waiting_[key] = Waiting{spot_from(text_event, s), v};
        if (waiting_.size() > max_waiting) {
            auto oldest = std::min_element(waiting_.begin(), waiting_.end(),
                                           [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
            waiting_.erase(oldest);
        }
    }
    return events;
}

// The spots of calls read once on the track, now that more of its text has shown whether a
// near-twin was read as often. One whose twin is still read as often waits for more, until
// the track `ended`.
std::vector<SignalEvent> TextTracker::settle_read_once(Pending& pending, bool ended) {
    std::vector<SignalEvent> events;
    std::vector<SignalEvent> still;
    for (auto& spot : pending.read_once) {
        if (twin_read_as_often(pending, spot.call)) {
            if (!ended) still.push_back(std::move(spot));
        } else if (spot_allowed(spot_key(spot.call, spot.mode), spot.time)) {
            events.push_back(std::move(spot));
        }
    }
    pending.read_once = std::move(still);
    return events;
}

std::vector<SignalEvent> TextTracker::release_waiting(double t) {
    std::vector<SignalEvent> events;
    if (waiting_.empty() || !config_.gate || t < next_release_) return events;
    next_release_ = t + 1;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        Waiting& w = it->second;
        if (t - w.since > config_.spot_holdoff) {
            it = waiting_.erase(it);
            continue;
        }
        CallVerdict verdict = config_.gate->check(w.event.call);
        if (verdict.country_ok && verdict.evidence.empty()) {
            ++it;
            continue;
        }
        if (verdict.country_ok && spot_allowed(it->first, w.since)) {
            if (!w.event.calls.empty()) {
                w.event.calls.front().check = verdict.evidence;
                w.event.calls.front().country = verdict.country;
            }
            events.push_back(std::move(w.event));
        }
        it = waiting_.erase(it);
    }
    return events;
}

bool TextTracker::spot_allowed(const std::string& key, double t) {
    if (auto it = spot_times_.find(key); it != spot_times_.end() && config_.spot_holdoff > t - it->second) return false;
    spot_times_[key] = t;
    return true;
}

}  // namespace sig
