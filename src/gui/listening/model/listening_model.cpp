/*
 * Computes what the listening views show and ask for, from plain values and without any widget.
 * For tuning, typed text becomes a frequency in Hz, channel_for() turns it with mode, width and
 * volume into a channel, and covering() picks the receivers that can hold that channel's passband.
 * TextRows is the stateful part: note() folds engine lines into a bounded list of stations, newest
 * first, which text() and tooltip() then render. The rest reads the status feed, builds picture
 * captions from file names and works out fax broadcast times from a fixed table.
 */
#include "gui/listening/model/listening_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <regex>
#include <sstream>
#include <tuple>

#include "engine/core/known_channels.hpp"
#include "engine/core/listening_mode.hpp"
#include "engine/history/event_log.hpp"
#include "platform/text.hpp"

namespace listening_model {
namespace {

using platform::fixed;

// A missing key and an empty value both read as "", so callers that must tell them apart ask
// fields.count() first.
std::string field(const sig::ParsedSigLine& line, const std::string& key) {
    auto it = line.fields.find(key);
    return it == line.fields.end() ? std::string() : it->second;
}

// Compares whole words, so a call that is only the beginning of a listed one is not taken as
// present.
bool has_word(const std::string& list, const std::string& word) {
    std::istringstream in(list);
    std::string w;
    while (in >> w)
        if (w == word) return true;
    return false;
}

// Reads the number at the start and ignores what follows: "12.5dB" gives 12.5. std::from_chars
// does not depend on the locale, skips no leading spaces and accepts no plus sign, so "+5" fails.
// A failure gives 0, which only ok tells from a real zero.
double leading_number(const std::string& text, bool* ok = nullptr) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ok) *ok = ec == std::errc() && end != text.data();
    return ec == std::errc() ? value : 0;
}

}  // namespace

// ---- Console tuning ----

const std::vector<ConsoleBand>& bands() {
    // Name, low edge, high edge and dial frequency, all in Hz. The table is static, so the
    // pointers band_holding() returns stay valid for the whole run.
    static const std::vector<ConsoleBand> table = {
        {"160", 1800000, 2000000, 1840000},       {"80", 3500000, 4000000, 3573000},
        {"60", 5330000, 5410000, 5357000},        {"40", 7000000, 7300000, 7074000},
        {"30", 10100000, 10150000, 10136000},     {"20", 14000000, 14350000, 14074000},
        {"17", 18068000, 18168000, 18100000},     {"15", 21000000, 21450000, 21074000},
        {"12", 24890000, 24990000, 24915000},     {"10", 28000000, 29700000, 28074000},
        {"6", 50000000, 50500000, 50313000},      {"2", 144000000, 148000000, 144174000},
        {"70cm", 420000000, 450000000, 432174000}};
    return table;
}

const std::vector<std::string>& modes() {
    static const std::vector<std::string> table = {"USB", "LSB", "CW", "AM", "FM", "FM-W"};
    return table;
}

const std::vector<double>& widths() {
    static const std::vector<double> table = {200,  300,  500,  800,  1200, 1800, 2400,
                                              2700, 3000, 4000, 5000, 6000, 8000, 10000};
    return table;
}

bool broadcast_fm(double f) {
    return f >= 87500000 && f <= 108000000;
}

double default_width(const std::string& mode, double f) {
    // Broadcast FM has to be tested before plain FM, which would otherwise give 10000 at 100 MHz
    // as well. USB, LSB and unknown modes fall through to 2700.
    if (mode == "FM" && broadcast_fm(f)) return 200000;
    if (mode == "CW") return 500;
    if (mode == "AM") return 6000;
    if (mode == "FM") return 10000;
    if (mode == "FM-W") return 25000;
    return 2700;
}

double widest(const std::string& mode, double f) {
    if (mode == "FM" && broadcast_fm(f)) return 200000;
    if (mode == "CW") return 2000;
    if (mode == "AM" || mode == "FM") return 10000;
    if (mode == "FM-W") return 25000;
    return 5000;
}

AudioChannel channel_for(double frequency, const std::string& mode, double bandwidth,
                         double volume) {
    // The console never goes narrower than these; the modes' widest are the shared table's.
    const ListeningMode kind = listening_mode(mode).value_or(ListeningMode::USB);
    // A mode name that is not recognised was already turned into USB, so it gets the 200 Hz floor
    // here.
    const double narrowest = kind == ListeningMode::CW   ? 100
                             : kind == ListeningMode::AM ? 2000
                                                         : 200;
    AudioChannel c = listening_channel(kind, frequency, std::max(bandwidth, narrowest), 0);
    c.id = "console";
    c.sink = "@DEFAULT_SINK@";
    c.audio_rate = 48000;
    c.enabled = true;
    c.agc = true;
    // Volume 1 to 100 maps linearly to -40 to 0 dB, and the result is divided by 0.03. Volume 100
    // gives 1 / 0.03, about 33.3; volume 1 gives 0.01 / 0.03, about 0.33. Zero or less needs its
    // own case, since the formula alone never reaches silence.
    c.gain = volume <= 0 ? 0 : std::pow(10.0, (((volume - 1) * 40 / 99) - 40) / 20) / 0.03;
    return c;
}

std::string width_text(double w) {
    // One decimal only when it is needed: 2700 reads "2.7 kHz", 3000 reads "3 kHz".
    if (w >= 1000) return fixed(w / 1000, std::fmod(w, 1000) != 0 ? 1 : 0) + " kHz";
    return fixed(std::round(w), 0) + " Hz";
}

std::string digits(double frequency) {
    if (frequency < 0) frequency = 0;  // a negative frequency reads as zero
    // The limit keeps the text at nine digits; without it a larger value would come out longer
    // than the readout. Shorter values are padded: 14074000 becomes "014074000".
    if (frequency > 999999999) return "999999999";
    std::string text = std::to_string(static_cast<long long>(std::round(frequency)));
    return std::string(9 - std::min<std::size_t>(9, text.size()), '0') + text;
}

std::optional<double> typed_frequency(const std::string& typed) {
    // Commas and spaces are dropped and letters lowered first, so "14,074.000 kHz" is read as
    // "14074.000khz" and gives 14074000.
    std::string text;
    for (char c : typed)
        if (c != ',' && c != ' ')
            text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.empty()) return std::nullopt;
    std::size_t run = 0;
    while (run < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[run])) || text[run] == '.'))
        ++run;
    if (run == 0) return std::nullopt;
    double number = 0;
    // Only the run of digits and dots is offered. Reading stops at a second dot and the rest of
    // the run is ignored, so "14.074.000" counts as 14.074. A run of dots alone fails and gives no
    // value.
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + run, number, std::chars_format::fixed);
    if (ec != std::errc() || end == text.data() || !std::isfinite(number)) return std::nullopt;
    std::string unit = text.substr(run);
    // Without a unit the size decides: "14.325" is taken as MHz, "7268" as kHz and "7074000" as
    // Hz. The bounds are exclusive, so 100 is already kHz and 100000 already Hz.
    if (unit.empty()) unit = number < 100 ? "m" : (number < 100000 ? "k" : "hz");
    if (unit != "hz" && unit != "khz" && unit != "k" && unit != "mhz" && unit != "m")
        return std::nullopt;
    // The check above let only five spellings through, so the first letter is enough to pick the
    // factor; "hz" is left unscaled.
    if (unit[0] == 'm') number *= 1000000;
    if (unit[0] == 'k') number *= 1000;
    return number;
}

const ConsoleBand* band_holding(double f) {
    // Both edges belong to the band.
    for (const auto& b : bands())
        if (b.low <= f && f <= b.high) return &b;
    return nullptr;
}

std::vector<const ConsoleReceiver*> covering(const std::vector<ConsoleReceiver>& receivers,
                                             const AudioChannel& wanted, const std::string& owner) {
    // The whole passband has to fit, not just the tuned frequency: a channel tuned inside a
    // receiver's range is refused when its sideband reaches past the edge. The result points into
    // receivers, so that vector must outlive it and stay unchanged.
    auto [p_lo, p_hi] = audio_passband(wanted);
    std::vector<const ConsoleReceiver*> out;
    for (const auto& r : receivers)
        if (r.low <= p_lo && p_hi <= r.high) out.push_back(&r);
    std::stable_sort(out.begin(), out.end(),
                     [&owner](const ConsoleReceiver* a, const ConsoleReceiver* b) {
                         // The lower rank comes first, and the stable sort keeps list order within
                         // a rank. An empty owner is tested for, so it cannot match a receiver
                         // whose serial is empty too.
                         auto rank = [&owner](const ConsoleReceiver* r) {
                             return !owner.empty() && r->serial == owner ? 0 : (r->running ? 1 : 2);
                         };
                         return rank(a) < rank(b);
                     });
    return out;
}

std::string coverage_text(const std::vector<ConsoleReceiver>& receivers) {
    std::vector<std::pair<double, double>> ranges;
    for (const auto& r : receivers)
        if (r.running) ranges.emplace_back(r.low, r.high);
    if (ranges.empty()) return "";
    // Sorted by low edge, each range can only touch or overlap the last merged one, so a single
    // pass is enough. Ranges of 1-10, 5-30 and 50-60 MHz become 1-30 and 50-60. Taking the larger
    // high edge keeps 30 when a range such as 5-10 lies wholly inside 1-30.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<double, double>> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    std::string text = "The receiver covers ";
    for (std::size_t i = 0; i < merged.size(); ++i)
        text += (i ? " and " : "") + mhz_text(merged[i].first, 3) + " to " +
                mhz_text(merged[i].second, 3) + " MHz";
    return text + " right now.";
}

NetStatus read_net(const std::string& feed) {
    NetStatus status;
    // The feed is searched for these two fields rather than parsed as JSON, so other content and
    // field order do not matter and the first match counts. A feed without "active", or with null
    // there, leaves the status unknown and inactive.
    static const std::regex active(R"re("active"\s*:\s*(true|false|null))re");
    static const std::regex level(R"re("level"\s*:\s*(\d+))re");
    std::smatch m;
    if (std::regex_search(feed, m, active)) {
        status.known = m[1] != "null";
        status.active = m[1] == "true";
    }
    // Only digits match, so a negative or quoted level is passed over and the level stays 0.
    if (std::regex_search(feed, m, level)) {
        // Digits beyond the integer range read as the largest level.
        std::string digits = m[1];
        long long value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        (void)end;
        status.level =
            ec != std::errc() || value > 2147483647 ? 2147483647 : static_cast<int>(value);
    }
    return status;
}

// ---- Live Text Modes ----

namespace {

// Takes a comma-separated list of calls, each with an optional ":confidence". A confidence that is
// unreadable or below 0.55 drops the entry, while a call without a colon is accepted as it stands.
void merge_calls(TextRows::Row& row, const std::string& list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // One past the size ends the loop. A start equal to the size still yields an item, the
        // empty one after a trailing comma.
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        std::size_t colon = item.find(':');
        std::string call = item.substr(0, colon);
        if (colon != std::string::npos) {
            bool ok = false;
            double confidence = leading_number(item.substr(colon + 1), &ok);
            if (!ok || confidence < 0.55) continue;
        }
        row.has_callsign = true;
        if (!call.empty() && !has_word(row.callsigns, call))
            row.callsigns = row.callsigns.empty() ? call : call + " " + row.callsigns;
    }
    // New calls were put in front, so keeping the first four words drops the oldest. "A B C D"
    // with "E,F" added becomes "F E A B". A call already listed keeps its place.
    std::istringstream in(row.callsigns);
    std::string w, kept;
    for (int n = 0; n < 4 && in >> w; ++n) kept += (kept.empty() ? "" : " ") + w;
    row.callsigns = kept;
}

}  // namespace

bool TextRows::note(const std::string& line, const std::string& receiver) {
    // A cheap test that spares other log lines the parser. Survey lines, lines without a channel
    // and kinds other than text and spot are then refused too, before any row is touched.
    if (line.compare(0, 4, "SIG ") != 0) return false;
    auto parsed = sig::parse_sig_line(line);
    if (!parsed || !parsed->survey.empty() || !parsed->fields.count("ch")) return false;
    if (parsed->kind != "text" && parsed->kind != "spot") return false;
    std::string ch = field(*parsed, "ch");
    // One decoder track on one channel of one receiver. A line without a track gives a key that
    // ends in "|".
    std::string key = receiver + "|" + ch + "|" + field(*parsed, "track");
    Row row;
    auto found = std::find_if(rows_.begin(), rows_.end(), [&key](const Row& r) {
        return r.key == key || std::find(r.also.begin(), r.also.end(), key) != r.also.end();
    });
    // Another track of the receiver in the same mode that close is the same station: a
    // decoder on one tone of an RTTY pair lies half its 170 Hz shift off one on the pair.
    const double near_hz = parsed->mode.rfind("RTTY", 0) == 0 ? 120 : 20;
    // Nearness is tried only when no row knows the key. The receiver prefix, including its "|",
    // keeps the same station heard by two receivers in separate rows. The difference is in MHz,
    // hence the factor 1e6: a tone 85 Hz off joins an RTTY row, a signal 170 Hz off does not.
    if (found == rows_.end())
        found = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) {
            return r.key.compare(0, receiver.size() + 1, receiver + "|") == 0 &&
                   r.mode == parsed->mode && std::abs(r.mhz - parsed->mhz) * 1e6 <= near_hz;
        });
    // Remembering the key lets later lines of this track find the row directly, even when their
    // frequency has drifted out of the near range. Each key is stored once.
    if (found != rows_.end() && found->key != key &&
        std::find(found->also.begin(), found->also.end(), key) == found->also.end())
        found->also.push_back(key);
    // The row is taken out here and put back in front at the end, which keeps the list newest
    // first. A return added between the two would lose the row, and found is no longer valid after
    // the erase.
    if (found != rows_.end()) {
        row = std::move(*found);
        rows_.erase(found);
    } else {
        row.key = key;
        // The channel texts are set only when a row is created: from the known channels first,
        // then the amateur bands, else the bare id.
        if (const auto* known = sig::known_channel(ch)) {
            row.channel = known->title;
            row.description = known->description;
        } else if (const auto* band = sig::amateur_band(ch)) {
            row.channel = band->label;
            row.description = band->scan_lo > 0 ? "RTTY found in the band's RTTY segment"
                                                : "RTTY found anywhere in the band";
        } else {
            row.channel = ch;
        }
    }
    const std::string& stamp = parsed->stamp;
    // In a 13-character stamp the last six are the time, so one ending in 134501 shows as
    // 13:45:01. Stamps of another length are shown unchanged.
    row.utc = stamp.size() == 13
                  ? stamp.substr(7, 2) + ":" + stamp.substr(9, 2) + ":" + stamp.substr(11, 2)
                  : stamp;
    row.mhz = parsed->mhz;
    row.mode = parsed->mode;
    // A line without a reading keeps the row's earlier value.
    if (parsed->fields.count("snr")) row.snr = leading_number(field(*parsed, "snr"));
    if (parsed->kind == "text") {
        row.decoded += field(*parsed, "text");
        // Keeps about the last 400 bytes. Bytes of the form 10xxxxxx continue a UTF-8 character,
        // so the cut moves past them and the text never starts inside one. With 402 bytes the cut
        // is at 2; if that byte is a continuation and byte 3 is not, 399 bytes remain.
        if (row.decoded.size() > 400) {
            std::size_t cut = row.decoded.size() - 400;
            while (cut < row.decoded.size() &&
                   (static_cast<unsigned char>(row.decoded[cut]) & 0xC0) == 0x80)
                ++cut;
            row.decoded.erase(0, cut);
        }
        if (parsed->fields.count("calls")) merge_calls(row, field(*parsed, "calls"));
        if (parsed->fields.count("countries")) {
            std::string list = field(*parsed, "countries");
            std::size_t start = 0;
            while (start <= list.size()) {
                std::size_t comma = list.find(',', start);
                std::string item = list.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                start = comma == std::string::npos ? list.size() + 1 : comma + 1;
                std::size_t colon = item.find(':');
                // Both the call and the country must be non-empty. A later line replaces the
                // country of a call already in the map.
                if (colon != std::string::npos && colon > 0 && colon + 1 < item.size())
                    row.countries[item.substr(0, colon)] = item.substr(colon + 1);
            }
            // A plain bound on memory: the map starts again when it passes 32 entries, and until
            // later lines fill it tooltip() leaves out the calls it no longer finds.
            if (row.countries.size() > 32) row.countries.clear();
        }
    } else if (parsed->fields.count("call")) {
        std::string call = field(*parsed, "call");
        merge_calls(row, call);
        std::string entry = call;
        if (std::string country = field(*parsed, "country"); !country.empty())
            entry += " (" + country + ")";
        if (parsed->fields.count("check")) {
            std::string check = field(*parsed, "check");
            static const std::map<std::string, std::string> reasons = {
                {"KNOWN", "heard here on FT8/FT4/WSPR/JS8"},
                {"SCP", "a known contest station (MASTER.SCP)"},
                {"ONLINE", "spotted online in the last hour"},
                {"REPEAT", "read again on this channel"}};
            auto r = reasons.find(check);
            // A check code that is not in the table is shown as it came.
            entry += ", " + (r == reasons.end() ? check : r->second);
        }
        // An entry that is already in the text is neither repeated nor moved up; a new one goes on
        // top.
        if (row.spotted.find(entry) == std::string::npos)
            row.spotted = row.spotted.empty() ? entry : entry + "\n" + row.spotted;
        // Cutting at the last newline within the limit removes whole entries, the oldest first.
        // Only a first entry longer than the limit is cut in the middle.
        if (row.spotted.size() > 600) {
            std::size_t cut = row.spotted.rfind('\n', 600);
            row.spotted.resize(cut == std::string::npos ? 600 : cut);
        }
    }
    rows_.push_front(std::move(row));
    // The last row is the one that has gone longest without a line, so that one is dropped.
    if (rows_.size() > 300) rows_.pop_back();
    return true;
}

std::string TextRows::text() const {
    std::string out;
    for (const auto& r : rows_)
        if (shown(r))
            out += r.utc + "\t" + r.channel + "\t" + r.mode + "\t" + r.callsigns + "\t" +
                   r.decoded + "\n";
    return out;
}

std::string TextRows::tooltip(const Row& row) {
    std::string tip =
        row.description.empty() ? row.decoded : row.description + "\n\n" + row.decoded;
    std::istringstream in(row.callsigns);
    std::string call, named;
    // Only calls with a known country are named here; row.callsigns holds the others as well.
    while (in >> call) {
        auto it = row.countries.find(call);
        if (it != row.countries.end())
            named += (named.empty() ? "" : ", ") + call + " (" + it->second + ")";
    }
    if (!named.empty()) tip += "\n\nCallsigns: " + named;
    if (!row.spotted.empty()) tip += "\n\nSpotted: " + row.spotted;
    return tip;
}

// ---- Pictures ----

std::string caption_from_name(const std::string& name) {
    // Expects prefix-YYYYMMDD-HHMMSS-rest.png. Counted from the first dash at d, the date starts
    // at d+1, the time at d+10 and the rest at d+17, with dashes at d+9 and d+16. A name that does
    // not fit is returned unchanged, and the size test keeps the fixed offsets inside the string.
    std::size_t d = name.find('-');
    std::size_t p = name.rfind(".png");
    if (d == std::string::npos || p == std::string::npos || name.size() < d + 18 ||
        name[d + 9] != '-' || name[d + 16] != '-')
        return name;
    std::string date = name.substr(d + 1, 8), time = name.substr(d + 10, 6);
    std::string rest = p > d + 17 ? name.substr(d + 17, p - (d + 17)) : "";
    std::string extra;
    // A further dash splits off a note: "8503.9-x" leaves "8503.9" as the frequency and puts "x"
    // after the kHz.
    if (std::size_t dash = rest.find('-'); dash != std::string::npos) {
        extra = " · " + rest.substr(dash + 1);
        rest.resize(dash);
    }
    std::string station;
    if (name.rfind("wefax-", 0) == 0) {
        bool ok = false;
        double khz = leading_number(rest, &ok);
        if (ok) {
            for (const auto& k : sig::known_channels()) {
                if (std::string(k.spec).find("modes=wefax") == std::string::npos) continue;
                // The name gives the fax carrier in kHz, while the table holds the dial in Hz,
                // 1900 Hz below the carrier on USB and above it on LSB. A USB dial of 8502000
                // gives 8503.9. A match may be 1 kHz off, and the first one wins.
                double carrier = (k.usb ? k.dial + 1900 : k.dial - 1900) / 1000;
                if (std::fabs(carrier - khz) <= 1) {
                    std::string title = k.title;
                    // The last word of the title is dropped because the caption adds the frequency
                    // itself: "NMG New Orleans 8503.9" becomes "NMG New Orleans".
                    std::size_t space = title.rfind(' ');
                    station = space == std::string::npos ? title : title.substr(0, space);
                    break;
                }
            }
        }
    }
    return (station.empty() ? "" : station + " ") + rest + " kHz" + extra + " · " +
           date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + " " +
           time.substr(0, 2) + ":" + time.substr(2, 2) + " UTC";
}

std::string file_name(const std::string& path) {
    // Accepts both kinds of slash; a path that ends in one gives an empty name.
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string fax_title(const std::string& channel_id) {
    const auto* known = sig::known_channel(channel_id);
    return known ? known->title : "";
}

namespace {

// Times are UTC as hour * 100 + minute, so 50 means 00:50; a leading zero would make the number
// octal in C++. An end before the start runs past midnight, as 2320 to 6 does, and equal times
// mean the whole day. The frequencies are only shown, never parsed.
struct Broadcast {
    const char* station;
    int start, end;
    const char* frequencies;
};

const Broadcast broadcasts[] = {{"NMG New Orleans", 0, 255, "4317.9 8503.9 12789.9"},
                                {"NMG New Orleans", 600, 855, "4317.9 8503.9 12789.9"},
                                {"NMG New Orleans", 1200, 1455, "4317.9 8503.9 12789.9 17146.4"},
                                {"NMG New Orleans", 1800, 2055, "4317.9 8503.9 12789.9 17146.4"},
                                {"NMF Boston", 230, 503, "4235 6340.5 9110"},
                                {"NMF Boston", 745, 1053, "4235 6340.5 9110"},
                                {"NMF Boston", 1400, 1614, "6340.5 9110 12750"},
                                {"NMF Boston", 1720, 2253, "6340.5 9110 12750"},
                                {"NMC Pt. Reyes", 140, 418, "4346 8682 12786 17151.2"},
                                {"NMC Pt. Reyes", 655, 1019, "4346 8682 12786 17151.2"},
                                {"NMC Pt. Reyes", 1120, 1238, "4346 8682 12786 17151.2"},
                                {"NMC Pt. Reyes", 1400, 1618, "4346 8682 12786 17151.2"},
                                {"NMC Pt. Reyes", 1820, 2224, "8682 12786 17151.2 22527"},
                                {"NMC Pt. Reyes", 2320, 6, "8682 12786 17151.2 22527"},
                                {"KVM70 Honolulu", 519, 1610, "9982.5 11090"},
                                {"KVM70 Honolulu", 1719, 410, "11090 16135"},
                                {"NOJ Kodiak", 340, 608, "2054 4298 8459 12412.5"},
                                {"NOJ Kodiak", 950, 1209, "2054 4298 8459 12412.5"},
                                {"NOJ Kodiak", 1540, 1818, "2054 4298 8459 12412.5"},
                                {"NOJ Kodiak", 2150, 28, "2054 4298 8459 12412.5"},
                                {"DWD Pinneberg", 430, 1145, "3855 7880 13882.5"},
                                {"DWD Pinneberg", 1236, 1646, "3855 7880 13882.5"},
                                {"DWD Pinneberg", 1800, 1949, "3855 7880 13882.5"},
                                {"DWD Pinneberg", 2100, 2210, "3855 7880 13882.5"},
                                {"VMC Charleville", 900, 1900, "2628 5100 11030 13920"},
                                {"VMC Charleville", 1900, 900, "5100 11030 13920 20469"},
                                {"VMW Wiluna", 1100, 2100, "5755 7535 10555 15615"},
                                {"VMW Wiluna", 2100, 1100, "7535 10555 15615 18060"},
                                {"JMH Tokyo", 0, 0, "3622.5 7795 13988.5"},
                                {"HLL2 Seoul", 0, 1200, "5857.5 7433.5 9165 13570"},
                                {"HLL2 Seoul", 1200, 0, "3585 5857.5 7433.5 9165"},
                                {"HSW64 Bangkok", 50, 620, "7396.9"},
                                {"HSW64 Bangkok", 700, 1040, "7396.9"},
                                {"HSW64 Bangkok", 1300, 1320, "7396.9"},
                                {"HSW64 Bangkok", 1700, 1740, "7396.9"},
                                {"HSW64 Bangkok", 2300, 2340, "7396.9"},
                                {"GYA Northwood", 2200, 500, "2618.5 4610 8040"},
                                {"GYA Northwood", 500, 600, "4610 8040"},
                                {"GYA Northwood", 600, 2000, "4610 8040 11086.5"},
                                {"GYA Northwood", 2000, 2200, "4610 8040"},
                                {"CBV Valparaiso", 1100, 2340, "4228 8677"},
                                {"CBM Punta Arenas", 1550, 420, "4322 8696"},
                                {"VCO Sydney NS", 1121, 1800, "6915.1"},
                                {"VCO Sydney NS", 2200, 2350, "4416"},
                                {"SVJ4 Athens", 845, 1100, "4482.9 8106.9"}};

int minutes(int hhmm) {
    // Each hour counts 100 in the input but 60 minutes, so 40 is taken off per hour: 1720 - 17 *
    // 40 = 1040.
    return hhmm - (hhmm / 100) * 40;
}

std::string clock(int minute) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", (minute / 60) % 24, minute % 60);
    return text;
}

}  // namespace

std::string fax_schedule(int now, std::uint64_t count) {
    struct Entry {
        int starts_in, remaining, start, end;
        bool around;
        const Broadcast* b;
    };
    std::vector<Entry> entries;
    for (const auto& b : broadcasts) {
        Entry e{0, 0, minutes(b.start), minutes(b.end), false, &b};
        // Has to be handled apart, since the modulo below would give such a block a duration of 0
        // and it would never be on.
        if (e.start == e.end) {
            e.remaining = 1440;
            e.around = true;
        } else {
            // Adding 1440 before the modulo handles midnight. For 2320 to 6 the start is 1400 and
            // the end 6, a duration of 46; at minute 3 the elapsed time is 43, so 3 minutes
            // remain. This needs now within 0 to 1439.
            int duration = (e.end - e.start + 1440) % 1440, elapsed = (now - e.start + 1440) % 1440;
            // The end minute itself is already over. A block from 0 to 175 seen at minute 175
            // starts again in 1265 minutes. Elapsed stays below 1440, so starts_in is never 0 for
            // a block that is off, and the text below relies on that.
            if (duration > elapsed)
                e.remaining = duration - elapsed;
            else
                e.starts_in = 1440 - elapsed;
        }
        entries.push_back(e);
    }
    // Blocks on the air have starts_in 0 and come first, the one ending soonest on top, so all-day
    // stations follow the other running blocks. The rest are ordered by how soon they start, then
    // by end time.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.starts_in, a.remaining, a.end) <
               std::tie(b.starts_in, b.remaining, b.end);
    });
    std::string text;
    // A count of 0 gives an empty text, and one beyond the table lists everything.
    for (std::size_t i = 0; i < entries.size() && i < count; ++i) {
        const Entry& e = entries[i];
        if (e.around)
            text += "Around the clock";
        else if (e.starts_in == 0)
            text += "On now until " + clock(e.end);
        else {
            text += clock(e.start) + " to " + clock(e.end) + " (in ";
            // Hours appear from 60 minutes on: 59 reads "59 min" and 60 reads "1 h 0 min".
            text += e.starts_in > 59 ? std::to_string(e.starts_in / 60) + " h " +
                                           std::to_string(e.starts_in % 60) + " min)"
                                     : std::to_string(e.starts_in) + " min)";
        }
        text += std::string("\n    ") + e.b->station + "  " + e.b->frequencies + "\n";
    }
    return text;
}

}  // namespace listening_model
