/*
 * Turns signal enums into display names and back, maps frequencies to amateur bands, checks
 * callsigns and grid locators by shape, and holds the process-wide CallGate. The name functions
 * index fixed tables by enum value and fall back to a default string when the value is out of
 * range. Callsigns have two checks: plausible_callsign takes a narrow form with at most one slash,
 * while valid_callsign accepts longer text if one part between slashes reads as a call. The gate
 * is the only state that changes, and a mutex guards it.
 */
#include <algorithm>
#include "engine/core/signal.hpp"

#include <array>
#include <mutex>

#include "engine/core/ascii.hpp"

namespace sig {

namespace {

// The position in the table is the numeric SignalMode value, in both directions: mode_name indexes
// it and parse_mode casts the index back. A new mode needs its name at the matching place and a
// larger array size.
constexpr std::array<const char*, 11> mode_names = {"UNKNOWN", "PSK31", "QPSK31", "PSK63", "RTTY",  "OLIVIA",
                                                    "CW",      "WEFAX", "SSTV",   "VORQ",  "MSK144"};
// Runs parallel to mode_names. QPSK31 shares the PSK31 label, and an empty label marks UNKNOWN,
// WEFAX and SSTV, as it does an out-of-range value.
constexpr std::array<const char*, 11> reporter_labels = {"",   "PSK31", "PSK31", "PSK63", "RTTY",  "OLIVIA",
                                                         "CW", "",      "",      "VORQ",  "MSK144"};
constexpr std::array<const char*, 9> class_names = {"UNKNOWN", "NOISE", "CARRIER", "CW",  "SSB",
                                                    "AM",      "FM",    "PSK",     "OFDM"};
constexpr std::array<const char*, 12> kind_names = {
    "detected",   "lost",      "text",    "spot",           "wefax-start",     "wefax-progress",
    "wefax-image", "wefax-stop", "updated", "decoder-started", "decoder-stopped", "decoder-skipped"};

std::mutex gate_mutex;
std::shared_ptr<const CallGate> gate;

}  // namespace

// Hands out a shared_ptr copied under the lock, so a caller can go on using its gate after
// set_call_gate has swapped in another. The result is null until a gate has been set.
std::shared_ptr<const CallGate> call_gate() {
    std::lock_guard lock(gate_mutex);
    return gate;
}

void set_call_gate(std::shared_ptr<const CallGate> replacement) {
    std::lock_guard lock(gate_mutex);
    gate = std::move(replacement);
}

const char* mode_name(SignalMode mode) {
    auto i = static_cast<std::int32_t>(mode);
    return i >= 0 && i < static_cast<std::int32_t>(mode_names.size()) ? mode_names[i] : "UNKNOWN";
}

const char* reporter_label(SignalMode mode) {
    auto i = static_cast<std::int32_t>(mode);
    return i >= 0 && i < static_cast<std::int32_t>(reporter_labels.size()) ? reporter_labels[i] : "";
}

const char* class_name(SignalClass value) {
    auto i = static_cast<std::int32_t>(value);
    return i >= 0 && i < static_cast<std::int32_t>(class_names.size()) ? class_names[i] : "UNKNOWN";
}

const char* event_kind_name(EventKind kind) {
    auto i = static_cast<std::int32_t>(kind);
    return i >= 0 && i < static_cast<std::int32_t>(kind_names.size()) ? kind_names[i] : "unknown";
}

// Case does not matter, but the whole text must match a name. "unknown" matches index 0 and so
// returns a mode, not nullopt.
std::optional<SignalMode> parse_mode(std::string_view text) {
    std::string upper = ascii_upper(std::string(text));
    for (std::size_t i = 0; i < mode_names.size(); ++i)
        if (upper == mode_names[i]) return static_cast<SignalMode>(i);
    return std::nullopt;
}

const std::vector<BandPlanRow>& band_plan() {
    // Built once on first use, so the returned reference stays good for later callers. Limits are
    // in Hz, and 60m is five separate rows.
    static const std::vector<BandPlanRow> rows = {
        {1800000, 2000000, "160m"},     {3500000, 4000000, "80m"},      {5330600, 5333400, "60m"},
        {5346600, 5349400, "60m"},      {5357100, 5359900, "60m"},      {5371600, 5374400, "60m"},
        {5403600, 5406400, "60m"},      {7000000, 7300000, "40m"},      {10100000, 10150000, "30m"},
        {14000000, 14350000, "20m"},    {18068000, 18168000, "17m"},    {21000000, 21450000, "15m"},
        {24890000, 24990000, "12m"},    {28000000, 29700000, "10m"},    {50000000, 54000000, "6m"},
        {144000000, 148000000, "2m"},   {420000000, 450000000, "70cm"},
    };
    return rows;
}

// Both band edges count as inside. 5332000 gives "60m", but 5340000 falls between two of the 60m
// rows and gives nullopt.
std::optional<std::string> ham_band(double frequency) {
    for (const auto& row : band_plan())
        if (frequency >= row.low && frequency <= row.high) return std::string(row.band);
    return std::nullopt;
}

bool is_ham(double frequency) { return ham_band(frequency).has_value(); }

}  // namespace sig

static bool cs_letter(char c) { return c >= 'A' && c <= 'Z'; }
static bool cs_digit(char c) { return c >= '0' && c <= '9'; }

// Prefix (one letter, two letters, or digit and letter), one digit, one to four letters.
static bool plausible_base(std::string_view s) {
    // `at` is where the digit must stand; everything after it must be one to four letters. For
    // K1ABC with at = 1, n is 5 - 1 - 1 = 3.
    auto rest_ok = [&](std::size_t at) {
        if (at >= s.size() || !cs_digit(s[at])) return false;
        std::size_t n = s.size() - at - 1;
        if (n < 1 || n > 4) return false;
        return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(at) + 1, s.end(), cs_letter);
    };
    if (s.empty()) return false;
    if (cs_letter(s[0]) && rest_ok(1)) return true;
    // A digit may lead only when a letter follows it: 2E0AAA has its digit at index 2 and passes.
    if (s.size() >= 2 && cs_letter(s[1]) && (cs_letter(s[0]) || cs_digit(s[0])) && rest_ok(2)) return true;
    return false;
}

// Accepts a plain base call or a base with one known suffix after a slash, upper case only. W1AW/7
// and W1AW/QRP pass; VP8/W1AW fails because W1AW is no listed suffix.
bool plausible_callsign(std::string_view word) {
    if (word.size() < 3 || word.size() > 10) return false;
    for (char c : word)
        if (!cs_letter(c) && !cs_digit(c) && c != '/') return false;
    auto slash = word.find('/');
    if (slash == std::string_view::npos) return plausible_base(word);
    if (word.find('/', slash + 1) != std::string_view::npos) return false;
    std::string_view suffix = word.substr(slash + 1);
    bool suffix_ok = suffix == "P" || suffix == "M" || suffix == "MM" || suffix == "AM" || suffix == "QRP" ||
                     (suffix.size() == 1 && cs_digit(suffix[0]));
    return suffix_ok && plausible_base(word.substr(0, slash));
}

bool valid_callsign(std::string_view text) {
    if (text.size() < 3 || text.size() > 32) return false;
    if (text.front() == '/' || text.back() == '/' || text.find("//") != std::string_view::npos) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/')) return false;
    // One part between slashes must read prefix, digit, suffix: a suffix of 1 to 6 letters
    // ending the part, the digit before it, and before that a prefix of 1 to 6 letters and
    // digits with at least one letter. The suffix is all the part's trailing letters, so
    // the split is unique.
    auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        std::size_t suffix = 0;
        while (suffix < piece.size() && letter(piece[piece.size() - 1 - suffix])) ++suffix;
        // The size limits leave one to six characters before the digit. In VP8/W1AW the part VP8
        // has no trailing letters and is passed over; W1AW has suffix 2 and digit index 1, with
        // the letter W before it, so the text is valid.
        if (suffix >= 1 && suffix <= 6 && piece.size() >= suffix + 2 && piece.size() <= suffix + 7) {
            const std::size_t digit = piece.size() - suffix - 1;
            if (piece[digit] >= '0' && piece[digit] <= '9')
                for (std::size_t i = 0; i < digit; ++i)
                    if (letter(piece[i])) return true;
        }
        // After the last part this moves start past text.size(), which ends the loop.
        start = end + 1;
    }
    return false;
}

// Checks pairs by position: letters A-R, digits, letters A-X, digits. Lower case fails, so FN31PR
// passes and FN31pr does not.
bool valid_grid(std::string_view g) {
    if (g.size() != 4 && g.size() != 6 && g.size() != 8) return false;
    for (std::size_t i = 0; i < g.size(); ++i) {
        char c = g[i];
        bool ok = (i < 2)   ? (c >= 'A' && c <= 'R')
                  : (i < 4) ? (c >= '0' && c <= '9')
                  : (i < 6) ? (c >= 'A' && c <= 'X')
                            : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}
