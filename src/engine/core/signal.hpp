#pragma once
// The shared signal vocabulary of the analysis side and spot reporting: analysed modes,
// event kinds, the signal event record, event sinks, the process-wide callsign gate and
// the amateur band plan.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sig {

// The modes of analysis channels; 0 is an unclassified signal.
enum class SignalMode : std::int32_t {
    UNKNOWN = 0,
    PSK31 = 1,
    QPSK31 = 2,
    PSK63 = 3,
    RTTY = 4,
    OLIVIA = 5,
    CW = 6,
    WEFAX = 7,
    SSTV = 8,
    VORQ = 9,
    MSK144 = 10,
};

enum class EventKind : std::int32_t {
    detected = 0,
    lost = 1,
    text = 2,
    spot = 3,
    wefax_start = 4,
    wefax_progress = 5,
    wefax_image = 6,
    wefax_stop = 7,
    updated = 8,
    decoder_started = 9,
    decoder_stopped = 10,
    decoder_skipped = 11,
};

// What kind of emission a signal is, independent of any amateur mode.
enum class SignalClass : std::int32_t {
    UNKNOWN = 0,
    NOISE = 1,
    CARRIER = 2,
    CW = 3,
    SSB = 4,
    AM = 5,
    FM = 6,
    PSK = 7,
    OFDM = 8,
};

// One callsign read in decoded text.
struct Candidate {
    std::string call;
    std::string grid;      // Maidenhead locator or empty
    float conf = 0;        // confidence
    std::string evidence;
    std::string country;   // empty when no country was found
    std::string check;     // empty when none
};

// One event of one tracked signal. A default event has every number 0 and every text
// and list empty; producers fill what they know and the analyzer completes the rest.
struct SignalEvent {
    EventKind kind = EventKind::detected;
    double time = 0;           // UTC seconds since 1970 (the journal's "t"); <= 0: not set
    SignalMode mode = SignalMode::UNKNOWN;
    std::string variant;
    double rf_hz = 0;
    double audio_hz = 0;       // within the channel; <= 0: not set
    double bw_hz = 0;          // <= 0: not set
    double snr = 0;            // dB; exactly 0: not set
    std::uint32_t track = 0;
    SignalClass signal_class = SignalClass::UNKNOWN;
    std::string text;          // decoded text; the picture path of a wefax-image event
    std::vector<Candidate> calls;
    std::string call;          // the spotted callsign of a spot event
    float conf = 0;
    std::int32_t lines = 0;
    std::int32_t lpm = 0;
    std::int32_t ioc = 0;
    std::string note;
    double seconds = 0;
    std::uint64_t chars = 0;
};

// Identity of the channel an event comes from; passed with every event, never kept.
struct ChannelInfo {
    std::string channel;       // analysis channel id, may be empty
    std::string receiver;      // receiver label
    double dial_hz = 0;
    bool usb = true;
    double bandwidth_hz = 3000;
};

// Where signal events go (SIG lines, the journal, PSK Reporter, live text). emit may
// throw a standard exception; the caller catches it per sink.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(const ChannelInfo& info, const SignalEvent& event) = 0;
};

// The gate's answer for one callsign.
struct CallVerdict {
    bool country_ok = true;    // false: the prefix belongs to no country, do not report
    std::string country;       // the country's name, may be empty
    std::string evidence;      // "KNOWN", "SCP", "ONLINE" or empty
};

// Whether a callsign read from a text mode may be spotted. check is called from
// several threads at once.
class CallGate {
public:
    virtual ~CallGate() = default;
    virtual CallVerdict check(const std::string& call) const = 0;
};

// The process-wide gate (empty when none is installed); both take one mutex.
std::shared_ptr<const CallGate> call_gate();
void set_call_gate(std::shared_ptr<const CallGate> gate);

// "UNKNOWN", "PSK31", ... "MSK144"; "UNKNOWN" for values outside 0..10.
const char* mode_name(SignalMode mode);
// The PSK Reporter mode label; empty for modes that are not reported under a label.
const char* reporter_label(SignalMode mode);
// "NOISE", "CARRIER", ... "OFDM"; "UNKNOWN" for 0 and values outside 1..8.
const char* class_name(SignalClass value);
// "detected", "lost", ... "decoder-skipped"; "unknown" otherwise.
const char* event_kind_name(EventKind kind);
// The mode whose name equals the text folded to upper case; "unknown" gives UNKNOWN.
std::optional<SignalMode> parse_mode(std::string_view text);

struct BandPlanRow {
    double low;    // Hz, inclusive
    double high;   // Hz, inclusive
    const char* band;
};

// The amateur band plan, 17 rows (60 m in five channels).
const std::vector<BandPlanRow>& band_plan();
// The band of the first row that holds the frequency.
std::optional<std::string> ham_band(double frequency);
bool is_ham(double frequency);

}  // namespace sig

// Whether the text looks like an amateur callsign (upper case only; callers fold first).
bool valid_callsign(std::string_view text);
// The shape of a call read from text: prefix, one digit, one to four letters, with at most
// one portable suffix (/P, /M, /MM, /AM, /QRP or a digit).
bool plausible_callsign(std::string_view word);

// Maidenhead locator of 4, 6 or 8 characters, upper case.
bool valid_grid(std::string_view g);
