/*
 * Turns a command line into a checked Options record in two stages. read_options walks the
 * arguments from left to right, stores their values and notes in Marks what was given; complete
 * then picks the channels, fills the defaults that depend on mode and backend, and checks the
 * options against each other. Relations wait for the second stage because options may come in any
 * order on the line. The first problem throws a std::runtime_error carrying the user's message and
 * ends the parse. refused_value runs the first stage on a single setting and returns that message
 * instead of throwing.
 */
#include "engine/core/option_parser.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <thread>

#include "engine/core/ascii.hpp"
#include "engine/core/band_presets.hpp"
#include "engine/core/capture_plan.hpp"
#include "engine/core/config_file.hpp"
#include "engine/core/dx_clusters.hpp"
#include "engine/core/numbers.hpp"
#include "engine/core/signal.hpp"
#include "engine/core/state_paths.hpp"
#include "engine/core/switch_options.hpp"
#include "engine/core/value_options.hpp"
#include "platform/product_folders.hpp"

namespace {

// The noreturn mark lets a function that returns a value end in fail() without a return statement
// after it.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The limit counts decoder channels, not bands: 10 bands in 3 modes with presets on every band are
// 30 channels.
constexpr int channel_limit = 96;

const std::string channel_count_message =
    "Specify 1.." + std::to_string(channel_limit) +
    " decoder channels with --frequencies or --bands (each band/mode pair counts)";

// What the option loop saw, for the checks that relate options to each other.
struct Marks {
    // Set by the options that audio mode refuses as a group. complete() tests it only once the
    // whole line is read, because --mode may come after them.
    bool decoder_option = false;
    bool frequencies = false;
    bool bands = false;
    bool modes = false;
    // --center-frequency and --frequency both write Options::frequency, so the record alone cannot
    // tell which was given. Decoder mode needs the difference: it takes the first and refuses the
    // second.
    bool centre = false;
    bool frequency = false;
    bool iq_rate = false;
    bool sample_rate = false;
    bool bandwidth = false;
    bool audio_mode_option = false;
    bool rx888_option = false;
    bool rtl_server = false;
    bool sdrplay_gain = false;
    bool agc = false;
    bool usb_mode = false;
    bool pid_file = false;
    bool log_file = false;
    // Anything but help, version, kill and the PID file sets this, and --kill is refused when it
    // is set.
    bool other_option = false;
    std::vector<std::string> items;  // every --frequencies and --bands item, in order
};

// With suffix true, "7074k" splits into "7074" and 1000 and gives 7074000. With it false the k
// stays in the text and the number is refused. The message quotes the body, so a suffix that was
// split off is missing from it.
double number(std::string_view text, bool suffix) {
    auto [body, scale] = suffix ? split_number_suffix(text) : std::pair<std::string_view, double>(text, 1);
    if (auto value = read_number(body, scale)) return *value;
    fail("Invalid number: " + std::string(body));
}

// Both ends are included. Callers rely on this test before they cast to an integer, so a fraction
// is refused and never cut off.
bool whole_in(double value, double low, double high) {
    return value == std::floor(value) && value >= low && value <= high;
}

// The suffix is applied before the whole-number test, so "1.5k" is accepted as 1500 while "1.5" is
// refused. The upper limit also keeps the cast within 32 bits.
std::int32_t rate(const std::string& text) {
    double value = number(text, true);
    if (!whole_in(value, 1, 64000000)) fail("Sample rate must be a positive integer in Hz, at most 64M");
    return static_cast<std::int32_t>(value);
}

// Takes no k or M suffix. 0 to 255 is only the outer range; callers narrow it further, as
// --workers does by refusing 0 here and more than 32 in its lone check.
std::int32_t integer(const std::string& text) {
    double value = number(text, false);
    if (!whole_in(value, 0, 255)) fail("Expected an integer between 0 and 255: " + text);
    return static_cast<std::int32_t>(value);
}

// The value of an option of the value options table, refused outside its range.
double ranged(const std::string& option, const std::string& text) {
    // The table entry is used without a null test, so this may be called only for options that are
    // in the value options table.
    const ValueOption& v = *value_option(option);
    double value;
    if (v.reading == ValueOption::suffixed) value = number(text, true);
    else if (v.reading == ValueOption::small_integer) value = integer(text);
    else value = number(text, false);
    // Only the whole reading needs the whole-number test here. A small integer has already passed
    // it in integer(), and the other readings allow fractions. Both ends of the range are
    // included.
    const bool inside =
        v.reading == ValueOption::whole ? whole_in(value, v.low, v.high) : value >= v.low && value <= v.high;
    if (!inside) fail(std::string(v.subject ? v.subject : v.name) + " must be " + range_text(v) + v.unit);
    return value;
}

// The match is exact, so "ON" or "true" is refused with the caller's message.
bool on_off(const std::string& text, const std::string& message) {
    if (text == "on") return true;
    if (text == "off") return false;
    fail(message);
}

// A channel with a known id takes the place of the earlier one at the same position, so the last
// option for an id wins and the order of the list does not change. Channels with new ids go to the
// end.
template <typename Channel>
void add_or_replace(std::vector<Channel>& list, Channel channel) {
    for (auto& existing : list)
        if (existing.id == channel.id) {
            existing = std::move(channel);
            return;
        }
    list.push_back(std::move(channel));
}

// An id that is not in the list is ignored. Removal acts on what has been read so far, so a
// channel option further along the line can add the same id again.
template <typename Channel>
void remove_named(std::vector<Channel>& list, const std::string& id) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Channel& c) { return c.id == id; }), list.end());
}

// A later --band-modes replaces the whole earlier one instead of adding to it. "20m:FT8+FT4,40m:"
// gives 20m two modes and 40m an empty list. The given flag is set even for an empty value, and
// choose_channels depends on it when --modes is empty.
void band_modes_option(Options& o, const std::string& value) {
    o.band_modes.clear();
    o.band_modes_given = true;
    for (const auto& item : items(value)) {
        if (item.empty()) continue;
        auto colon = item.find(':');
        if (colon == std::string::npos)
            fail("--band-modes entries are BAND:MODE+MODE (a band with no mode is BAND:): " + item);
        std::string band = band_id(trim_blanks(item.substr(0, colon)));
        band_frequency(band, DigitalMode::FT8);  // refuses a band without presets
        // This test has to come before the operator[] below, which creates the band's entry.
        if (o.band_modes.count(band)) fail("--band-modes lists a band twice: " + band);
        std::string modes(trim_blanks(item.substr(colon + 1)));
        // The plus signs become commas so that items() can split the modes just as it splits the
        // bands.
        std::replace(modes.begin(), modes.end(), '+', ',');
        // The entry is made even when no mode follows the colon. That empty list overrides --modes
        // for the band, and band_channels then turns the band into a span without decoder
        // channels.
        auto& list = o.band_modes[band];
        if (modes.empty()) continue;
        for (const auto& name : items(modes)) {
            DigitalMode mode = digital_mode(name);
            // digital_mode folds case, so "FT8+ft8" counts as a repeat too.
            if (std::find(list.begin(), list.end(), mode) != list.end())
                fail("--band-modes lists a mode twice on " + band + ": " + name);
            list.push_back(mode);
        }
    }
}

// Unlike --band-modes this does not clear what came before: repeated options add up, and a band
// named again takes the later centre. "70cm:435.0M" stores 435000000.
void band_centres_option(Options& o, const std::string& value) {
    for (const auto& item : items(value)) {
        auto colon = item.find(':');
        if (colon == std::string::npos) fail("--band-centres entries look like 70cm:435.0M");
        double centre = number(item.substr(colon + 1), true);
        o.band_centres[band_id(item.substr(0, colon))] = centre;
    }
}

// Marks are only ever set here. Switching an option off again later on the line does not take its
// mark back, so checks that care about the final state must read the record as well.
void note(Marks& m, SwitchOption::Note note) {
    switch (note) {
        case SwitchOption::nothing: break;
        case SwitchOption::decoder_option: m.decoder_option = true; break;
        case SwitchOption::agc: m.agc = true; break;
        case SwitchOption::rx888_option: m.rx888_option = true; break;
    }
}

// One option of the argument list and the reader of its value.
struct Arg {
    // Both members are references into one turn of the option loop, so an Arg must not be kept
    // beyond it. Calling next moves the loop on by one argument; a reader calls it once, and only
    // after it has recognised the option.
    const std::string& opt;
    const std::function<const std::string&()>& next;
};

// The settings groups' own options; each reader is true when `a` was one of its options.

bool read_survey(const Arg& a, SurveySettings& s, Marks& m) {
    // An option of another group falls through to the false return before next is called. The
    // argument position is then untouched and the next group's reader can try the same option.
    if (a.opt == "--survey-bandwidth") {
        s.survey_bandwidth = ranged(a.opt, a.next());
    } else if (a.opt == "--survey-max-decoders") {
        s.survey_max_decoders = static_cast<std::int32_t>(ranged(a.opt, a.next()));
    } else if (a.opt == "--survey-min-snr") {
        s.survey_min_snr = ranged(a.opt, a.next());
    } else if (a.opt == "--survey-journal") {
        const std::string& v = a.next();
        if (v.empty()) fail("Survey journal path cannot be empty; use off to disable it");
        // An empty path in the record means that the journal is off, which is why an empty value
        // is refused above and "off" has to be spelled out.
        s.survey_journal = v == "off" ? "" : v;
    } else {
        return false;
    }
    // Reached only when one of the survey options matched, which makes them decoder options that
    // audio mode refuses.
    m.decoder_option = true;
    return true;
}

bool read_rx888(const Arg& a, Rx888Settings& s, Marks& m) {
    if (a.opt == "--rx888-receive") {
        // The value still has to be consumed, or the loop would take it for the next option and
        // refuse it. The early return also skips the mark below, so this option does not demand
        // the RX-888 backend.
        a.next();  // its value is not used
        return true;
    }
    // Attenuation, gain, rate and coverage are stored here without a range check. Their limits are
    // in lone_checks and apply once the RX-888 is known to run, while recovery and return wait are
    // held to their range at once by ranged().
    if (a.opt == "--rx888-library") s.rx888_library = a.next();
    else if (a.opt == "--rx888-firmware") s.rx888_firmware = a.next();
    else if (a.opt == "--rx888-recovery" || a.opt == "--rx888-return-wait")
        (a.opt == "--rx888-recovery" ? s.rx888_recovery : s.rx888_return_wait) = ranged(a.opt, a.next());
    else if (a.opt == "--rx888-attenuation") s.rx888_attenuation = number(a.next(), false);
    else if (a.opt == "--rx888-gain") s.rx888_gain = number(a.next(), false);
    else if (a.opt == "--rx888-rate") s.rx888_rate = a.next();
    else if (a.opt == "--rx888-coverage") s.rx888_coverage = a.next();
    else return false;
    // With this mark, check_rx888_options refuses another backend or an IQ replay, except when
    // devices are only being listed.
    m.rx888_option = true;
    return true;
}

// The checks of one option's value that no other option changes: the parser makes them where
// the option takes effect, and a settings file's reader makes them line by line.
struct LoneCheck {
    const char* option;
    // A plain function pointer, so the lambdas in the table capture nothing and can judge only the
    // record they are given.
    bool (*good)(const Options&);
    const char* refusal;
};

// Both ends are included; checks that exclude an end, such as a timeout greater than 0, write the
// comparison out instead.
bool within(double value, double low, double high) { return value >= low && value <= high; }

// The checks look at the record and not at the option's text, so they also judge defaults and
// values that were worked out. That is why callsign, grid and antenna accept an empty string and
// workers accepts 0, which here mean not given.
const LoneCheck lone_checks[] = {
    {"--rx888-attenuation",
     [](const Options& o) {
         // Doubling turns half steps into whole numbers: 12.5 becomes 25 and passes, while 12.3
         // becomes 24.6 and is refused. Halves are exact in binary, so the comparison needs no
         // tolerance.
         return within(o.rx888_attenuation, 0, 31.5) && o.rx888_attenuation * 2 == std::floor(o.rx888_attenuation * 2);
     },
     "RX-888 attenuation must be 0..31.5 dB in 0.5 dB steps"},
    {"--rx888-gain", [](const Options& o) { return within(o.rx888_gain, -8, 32); },
     "RX-888 VGA gain range is -8..32 dB (applied hardware steps are approximate)"},
    {"--rx888-rate", [](const Options& o) { return o.rx888_rate == "full" || o.rx888_rate == "half"; },
     "--rx888-rate must be full (128 MS/s ADC, 0-64 MHz) or half (64 MS/s ADC, 0-32 MHz)"},
    {"--rx888-coverage", [](const Options& o) { return o.rx888_coverage == "bands" || o.rx888_coverage == "all"; },
     "--rx888-coverage must be bands (sized to the selection) or all (0 Hz to 90% of Nyquist)"},
    {"--usb-mode", [](const Options& o) { return o.usb_mode == "bulk" || o.usb_mode == "isochronous"; },
     "USB mode must be bulk or isochronous"},
    {"--workers", [](const Options& o) { return o.workers == 0 || within(o.workers, 1, 32); },
     "Workers must be 1..32, decode depth 1..3 and decoder timeout >0..60 seconds"},
    {"--decode-depth", [](const Options& o) { return within(o.decode_depth, 1, 3); },
     "Workers must be 1..32, decode depth 1..3 and decoder timeout >0..60 seconds"},
    {"--decoder-timeout", [](const Options& o) { return o.decoder_timeout > 0 && o.decoder_timeout <= 60; },
     "Workers must be 1..32, decode depth 1..3 and decoder timeout >0..60 seconds"},
    {"--wspr-timeout", [](const Options& o) { return o.wspr_timeout > 0 && o.wspr_timeout <= 110; },
     "WSPR timeout must be >0..110 seconds"},
    {"--callsign", [](const Options& o) { return o.callsign.empty() || valid_callsign(ascii_upper(o.callsign)); },
     "Invalid --callsign; use your receiving station's callsign"},
    {"--grid", [](const Options& o) { return o.grid.empty() || valid_grid(ascii_upper(o.grid)); },
     "Invalid --grid; use a 4, 6 or 8 character Maidenhead locator"},
    {"--center-frequency", [](const Options& o) { return within(o.frequency, 1000, 2000000000.0); },
     "--center-frequency must be between 1k and 2000M Hz"},
    {"--audio-rate", [](const Options& o) { return within(o.audio_rate, 8000, 192000); },
     "Audio rate must be 8000..192000 Hz"},
    {"--rtl-gain", [](const Options& o) { return within(o.rtl_gain, -10, 60); }, "RTL gain must be between -10 and 60 dB"},
    {"--bandwidth", [](const Options& o) { return within(o.bandwidth, 200, 20000); },
     "Bandwidth must be between 200 and 20000 Hz"},
    {"--audio-gain", [](const Options& o) { return o.audio_gain > 0 && o.audio_gain <= 10000; },
     "Audio gain must be greater than 0 and at most 10000"},
    {"--duration", [](const Options& o) { return within(o.duration, 0, 86400); },
     "Duration must be between 0 and 86400 seconds (0 means unlimited)"},
    {"--ppm", [](const Options& o) { return std::fabs(o.ppm) <= 1000; }, "PPM must be between -1000 and 1000"},
    {"--gain-reduction", [](const Options& o) { return within(o.gain_reduction, 20, 59); },
     "Gain reduction must be 20 through 59 dB"},
    {"--sink", [](const Options& o) { return !o.sink.empty(); }, "Sink name cannot be empty"},
    {"--antenna",
     [](const Options& o) {
         return o.antenna.empty() || o.antenna == "A" || o.antenna == "B" || o.antenna == "C" || o.antenna == "HiZ";
     },
     "Antenna must be A, B, C, or HiZ"},
};

// An option with no entry in the table passes without a word. refused_value relies on that, since
// it calls this for whatever key it was given; it also means that a misspelled name in a call
// checks nothing.
void check_lone(const Options& o, std::string_view option) {
    for (const auto& c : lone_checks)
        if (option == c.option && !c.good(o)) fail(c.refusal);
}

// The RX-888 values, checked when the RX-888 runs.
void check_rx888(const Options& o) {
    for (const char* option : {"--rx888-attenuation", "--rx888-gain", "--rx888-rate", "--rx888-coverage"})
        check_lone(o, option);
}

// In these lines the assignment binds before the comma, so the value is stored first and the mark
// set after it. Library and antenna need no mark because later checks test whether their text is
// empty. Both gain values pass as 0 to 255 here; --gain-reduction is narrowed to 20 to 59
// afterwards.
bool read_sdrplay(const Arg& a, SdrplaySettings& s, Marks& m) {
    if (a.opt == "--usb-mode") s.usb_mode = a.next(), m.usb_mode = true;
    else if (a.opt == "--api-library") s.api_library = a.next();
    else if (a.opt == "--antenna") s.antenna = a.next();
    else if (a.opt == "--gain-reduction") s.gain_reduction = integer(a.next()), m.sdrplay_gain = true;
    else if (a.opt == "--lna-state") s.lna_state = integer(a.next()), m.sdrplay_gain = true;
    else return false;
    return true;
}

bool read_rtl_sdr(const Arg& a, RtlSdrSettings& s, Marks& m) {
    // The option is recognised only to point to what replaces it, and it fails before any value is
    // read.
    if (a.opt == "--rtl-device")
        fail("Select an RTL-SDR dongle with --serial ID (from --list-devices), or select it on an external "
             "server: rtl_tcp -d INDEX_OR_SERIAL with --rtl-host/--rtl-port here");
    else if (a.opt == "--rtl-host") s.rtl_host = a.next(), m.rtl_server = true;
    else if (a.opt == "--rtl-port") {
        // Read without a suffix, so "1k" is not a port. The mark set below tells the later checks
        // that an external server was asked for, even when host and port equal the defaults.
        double port = number(a.next(), false);
        if (!whole_in(port, 1, 65535)) fail("RTL TCP port must be an integer between 1 and 65535");
        s.rtl_port = static_cast<std::int32_t>(port);
        m.rtl_server = true;
    } else if (a.opt == "--rtl-gain") s.rtl_gain = number(a.next(), false);
    else if (a.opt == "--rtl-tcp-program") s.rtl_tcp_program = a.next();
    else if (a.opt == "--rtl-library") s.rtl_library = a.next();
    else if (a.opt == "--direct-sampling") {
        // The record keeps a number: 0 for off and auto alike, 1 for i and 2 for q. q-check
        // selects q as well and raises a separate flag.
        const std::string& v = a.next();
        if (v == "off" || v == "auto") s.direct_sampling = 0;
        else if (v == "i") s.direct_sampling = 1;
        else if (v == "q") s.direct_sampling = 2;
        else if (v == "q-check") s.direct_sampling = 2, s.direct_sampling_check = true;
        else fail("Direct sampling must be auto, off, i, q, or q-check");
    } else return false;
    return true;
}

// Reads the argument list into the record and notes what it saw.
void read_options(const std::vector<std::string>& args, Options& o, Marks& m) {
    // Starts at 1 because the first element is the program's name; refused_value puts one in front
    // for the same reason.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& opt = args[i];
        // Moves the loop's own index, so the value is not read again as an option. Whatever
        // follows is taken as it stands: "--sink --wav" makes "--wav" the sink's name. The option
        // stays bound to its own argument, so messages still name it after the index has moved.
        const std::function<const std::string&()> next = [&]() -> const std::string& {
            if (i + 1 >= args.size()) fail("Missing value for " + opt);
            return args[++i];
        };
        const Arg arg{opt, next};
        // The listed options are the ones that may stand beside --kill. Any other sets the mark,
        // including those that are refused further down.
        if (opt != "--help" && opt != "-h" && opt != "--version" && opt != "--kill" && opt != "-kill" &&
            opt != "--pid-file")
            m.other_option = true;

        // The switches: --X on|off, --X and --no-X
        if (const SwitchOption* s = switch_option(opt)) {
            // An on_off switch reads its value from the next argument. The other form takes no
            // value: it is on when spelled as the table's name and off in its --no- spelling.
            const bool on = s->form == SwitchOption::on_off ? on_off(next(), std::string(s->name) + " must be on or off")
                                                            : opt == s->name;
            o.*(s->field) = on;
            // An on_off switch leaves its mark for either value, the other form only when turned
            // on. A --no- spelling therefore does not bring in the checks tied to the option.
            if (s->form == SwitchOption::on_off || on) note(m, s->note);
        }

        // The settings groups
        else if (read_survey(arg, o, m) || read_rx888(arg, o, m) || read_sdrplay(arg, o, m) || read_rtl_sdr(arg, o, m)) {
        }

        // Run mode, one-shot commands and daemon
        else if (opt == "--help" || opt == "-h") o.help = true;
        else if (opt == "--version") o.version = true;
        else if (opt == "--mode") {
            const std::string& v = next();
            if (v != "audio" && v != "decoder" && v != "hybrid" && v != "receivers")
                fail("--mode must be audio, decoder, hybrid or receivers");
            // Both flags are written every time, so the last --mode wins completely. decoder and
            // hybrid set the same flags here; receivers is wideband too and adds its own flag.
            o.wideband = v != "audio";
            o.receivers_mode = v == "receivers";
        } else if (opt == "--list-devices") o.list_devices = true;
        else if (opt == "--list-frequencies") o.list_frequencies = true;
        else if (opt == "--bind-usb-receivers") fail("--bind-usb-receivers must be the only option");
        else if (opt == "--kill" || opt == "-kill") o.kill = true;
        else if (opt == "--pid-file") o.pid_file = next(), m.pid_file = true;
        else if (opt == "--log-file") o.log_file = next(), m.log_file = true;
        else if (opt == "--duration") o.duration = number(next(), false);
        else if (opt == "--audio-control") o.audio_control = next();
        else if (opt == "--audio-command") o.audio_command = next();

        // Audio and analysis channels, journals, known windows, survey, history
        else if (opt == "--audio-channel") add_or_replace(o.audio_channels, parse_audio_channel(next()));
        else if (opt == "--remove-audio-channel") remove_named(o.audio_channels, next());
        else if (opt == "--clear-audio-channels") o.audio_channels.clear();
        else if (opt == "--analysis-channel") add_or_replace(o.analysis_channels, parse_analysis_channel(next()));
        else if (opt == "--remove-analysis-channel") remove_named(o.analysis_channels, next());
        else if (opt == "--clear-analysis-channels") o.analysis_channels.clear();
        else if (opt == "--signal-journal") {
            const std::string& v = next();
            if (v.empty()) fail("Signal journal path cannot be empty; use off to disable it");
            // As with the survey journal, the empty string stands for off in the record.
            o.signal_journal = v == "off" ? "" : v;
            m.decoder_option = true;
        } else if (opt == "--wefax-images") {
            const std::string& v = next();
            if (v.empty()) fail("WEFAX image directory cannot be empty");
            o.wefax_images = v;
            m.decoder_option = true;
        } else if (opt == "--known-modes") o.known_selection.modes_off = sig::known_modes_off(next());
        else if (opt == "--known-band-modes") sig::known_band_modes(o.known_selection, next());
        else if (opt == "--fax-channels") sig::fax_channels(o.known_selection, next());
        else if (opt == "--dx-clusters") {
            o.dx_clusters = next();
            try {
                // The parsed nodes are dropped. The call is there to refuse a bad list while the
                // option is being read; the record keeps the text.
                dxcluster::parse_nodes(o.dx_clusters);
            } catch (const std::exception& e) {
                fail(std::string("Invalid --dx-clusters: ") + e.what());
            }
        } else if (opt == "--history-db") {
            const std::string& v = next();
            // Here an empty value is accepted and means the same as "off", unlike the journals.
            o.history_db = v == "off" ? "" : v;
        } else if (opt == "--history-days") o.history_days = static_cast<std::int32_t>(ranged(opt, next()));

        // Decoder channels, decoders and reporting
        else if (opt == "--modes") {
            const std::string& v = next();
            // Each --modes starts over, so the last one counts. A blank value leaves the list
            // empty with the mark set, which choose_channels treats differently from --modes not
            // being given.
            o.modes.clear();
            m.modes = m.decoder_option = true;
            if (trim_blanks(v).empty()) continue;
            for (const auto& item : items(v)) {
                DigitalMode mode = digital_mode(item);
                // Names are compared after parsing, so "FT8,ft8" is a duplicate. Left in, it would
                // give two identical channels on one band.
                if (std::find(o.modes.begin(), o.modes.end(), mode) != o.modes.end())
                    fail("Duplicate digital mode: " + item);
                o.modes.push_back(mode);
            }
        } else if (opt == "--band-modes") band_modes_option(o, next()), m.decoder_option = true;
        else if (opt == "--frequencies" || opt == "--bands") {
            // Items from repeated options add up in one list and stay unparsed, because what they
            // mean depends on modes that may come later on the line. The list does not say which
            // option an item came from; complete() therefore refuses --bands together with
            // --frequencies.
            for (auto& item : items(next())) m.items.push_back(std::move(item));
            (opt == "--bands" ? m.bands : m.frequencies) = true;
            m.decoder_option = true;
        } else if (opt == "--band-centres") band_centres_option(o, next());
        else if (opt == "--decoders") {
            o.decoders = integer(next());
            // 0 in the record means that no count was given, so the user may not write it. A count
            // that was given is compared with the selected channels later.
            if (o.decoders == 0) fail("--decoders must be 1.." + std::to_string(channel_limit));
            m.decoder_option = true;
        } else if (opt == "--workers") {
            o.workers = integer(next());
            // 0 is kept for letting check_decoder_mode choose the number. The upper limit of 32 is
            // checked there too.
            if (o.workers == 0) fail("--workers must be 1..32");
            m.decoder_option = true;
        } else if (opt == "--decode-depth") o.decode_depth = integer(next()), m.decoder_option = true;
        else if (opt == "--decoder-timeout") o.decoder_timeout = number(next(), false), m.decoder_option = true;
        else if (opt == "--wspr-timeout") o.wspr_timeout = number(next(), false), m.decoder_option = true;
        else if (opt == "--buffer-seconds") o.buffer_seconds = ranged(opt, next());
        else if (opt == "--decoder") o.decoder = next(), m.decoder_option = true;
        else if (opt == "--wspr-decoder") o.wspr_decoder = next(), m.decoder_option = true;
        else if (opt == "--js8-decoder") o.js8_decoder = next(), m.decoder_option = true;
        else if (opt == "--all-txt") o.all_txt = next(), m.decoder_option = true;
        else if (opt == "--work-dir") o.work_dir = next(), m.decoder_option = true;
        else if (opt == "--callsign") o.callsign = next(), m.decoder_option = true;
        else if (opt == "--grid") o.grid = next(), m.decoder_option = true;
        else if (opt == "--start-utc") o.start_utc = next(), m.decoder_option = true;
        else if (opt == "--iq-rate") o.iq_rate = rate(next()), m.iq_rate = m.decoder_option = true;
        else if (opt == "--center-frequency")
            o.frequency = number(next(), true), m.centre = m.decoder_option = true;
        else if (opt == "--iq-file") o.iq_file = next();

        // Receiver backend, receive engine and the legacy audio mode
        else if (opt == "--backend") o.backend = next();
        else if (opt == "--serial") o.serial = next();
        else if (opt == "--sample-rate") o.sample_rate = rate(next()), m.sample_rate = true;
        else if (opt == "--ppm") o.ppm = number(next(), false);
        else if (opt == "--gpu" || opt == "--rx888-gpu") {
            const std::string& v = next();
            if (v != "auto" && v != "off")
                fail("--gpu must be auto (the receive engine on an NVIDIA GPU when one answers) or off (the CPU)");
            o.gpu = v;
        } else if (opt == "--frequency" || opt == "-f") o.frequency = number(next(), true), m.frequency = true;
        else if (opt == "--bandwidth" || opt == "-b") o.bandwidth = number(next(), true), m.bandwidth = true;
        else if (opt == "--modulation" || opt == "-m") {
            // Case does not matter here. FM is a Modulation value but not a choice of this option.
            std::string v = ascii_upper(next());
            if (v == "USB") o.modulation = Modulation::USB;
            else if (v == "LSB") o.modulation = Modulation::LSB;
            else if (v == "AM") o.modulation = Modulation::AM;
            else fail("Modulation must be USB, LSB, or AM");
        } else if (opt == "--audio-gain") o.audio_gain = number(next(), false);
        else if (opt == "--audio-rate") o.audio_rate = rate(next()), m.audio_mode_option = true;
        else if (opt == "--sink") o.sink = next(), o.virtual_sink = false, m.audio_mode_option = true;
        else if (opt == "--wav") o.wav = next(), m.audio_mode_option = true;
        else fail("Unknown option: " + opt);
    }
}

}  // namespace

// Returns a reference into the record, so the record must outlive its use. FT8 and FT4 share one
// program, and the JS8 speeds share another through the default case.
const std::string& decoder_option(const Options& o, DigitalMode mode) {
    switch (mode) {
        case DigitalMode::WSPR: return o.wspr_decoder;
        case DigitalMode::FT8:
        case DigitalMode::FT4: return o.decoder;
        default: return o.js8_decoder;
    }
}

namespace {

// "Backend must be sdrplay, rtl-sdr or rx888": the default backend first, then the rest by name.
std::string backend_choice(const BackendRulesList& backends) {
    const std::string first = Options{}.backend;
    std::vector<std::string> names;
    for (const auto& b : backends)
        if (b.name != first) names.push_back(b.name);
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), first);
    std::string text;
    // The first name is tested before the last, so a single backend gets no separator at all.
    // Three names are joined by a comma and then an "or".
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// The pointer leads into the caller's list and stays valid only as long as that list is neither
// changed nor destroyed. Null means that no backend has the name.
const BackendRules* rules_of(const BackendRulesList& backends, const std::string& name) {
    for (const auto& b : backends)
        if (b.name == name) return &b;
    return nullptr;
}

// The --frequencies items as decoder channels: "MODE:DIAL", or a dial in the one mode given.
void frequency_channels(Options& o, const Marks& m) {
    for (const auto& item : m.items) {
        DecoderChannel channel;
        auto colon = item.find(':');
        if (colon != std::string::npos) {
            channel.mode = digital_mode(item.substr(0, colon));
            // Applies only when --modes was given; without it a prefix may name any mode.
            if (m.modes && std::find(o.modes.begin(), o.modes.end(), channel.mode) == o.modes.end())
                fail("Frequency mode is not enabled by --modes: " + item);
            channel.dial = number(trim_blanks(std::string_view(item).substr(colon + 1)), true);
        } else {
            // Without a prefix the mode has to be clear from --modes. No mode at all means FT8, so
            // "14074k" alone becomes FT8 at 14074000 Hz, while "JS8:7078k" carries its own mode.
            if (o.modes.size() > 1)
                fail("With multiple --modes, prefix each --frequencies entry: FT8:14.074M,FT4:14.080M; or use "
                     "--bands");
            channel.mode = o.modes.empty() ? DigitalMode::FT8 : o.modes.front();
            channel.dial = number(trim_blanks(item), true);
        }
        o.decoder_channels.push_back(channel);
    }
}

// The --bands items as each mode's preset channel on the band; a band with no mode decoded
// is a span the capture covers.
void band_channels(Options& o, const Marks& m, std::vector<Span>& spans) {
    for (const auto& band : m.items) {
        // A band listed in --band-modes uses its own modes in place of --modes, even when its list
        // is empty. Bands not listed there keep --modes.
        const std::vector<DigitalMode>* list = &o.modes;
        if (o.band_modes_given) {
            auto it = o.band_modes.find(band_id(band));
            if (it != o.band_modes.end()) list = &it->second;
        }
        if (list->empty() || !o.spot) {
            spans.push_back(Span::of(known_band_span(band)));
            continue;
        }
        bool added = false;
        for (DigitalMode mode : *list) {
            double dial = band_frequency(band, mode);
            // A dial of 0 means that the band has no preset for this mode. The mode is skipped,
            // and the band is refused only when none of its modes has one. With two modes and one
            // preset, the band gets one channel.
            if (dial == 0) continue;
            o.decoder_channels.push_back({dial, mode});
            added = true;
        }
        if (!added) fail("No preset for the selected modes on this band; use an explicit --frequencies entry: " + band);
    }
}

// The decoder channels and the spans the capture must cover, from --bands or --frequencies.
void choose_channels(Options& o, Marks& m, std::vector<Span>& spans) {
    // Covers --modes given with a blank value. If --band-modes was given too, the items stay, and
    // band_channels takes each band's modes from there.
    if (m.modes && o.modes.empty() && !m.items.empty()) {
        if (m.frequencies) fail("--frequencies needs a mode; --modes is empty");
        if (!o.band_modes_given) {
            if (!o.known_channels)
                fail("--modes is empty: give FT8, FT4, JS8 or WSPR, or add --known-channels to decode only on the "
                     "known frequencies of these bands");
            // Known windows only: the bands become spans and carry no decoder channel.
            for (const auto& band : m.items) spans.push_back(Span::of(known_band_span(band)));
            // Emptied so that band_channels finds nothing below and does not add the same spans a
            // second time.
            m.items.clear();
        }
    }
    if (m.frequencies) frequency_channels(o, m);
    else if (m.bands) band_channels(o, m, spans);
    if (!o.spot) {
        // Without spotting, each channel leaves a 4000 Hz span above its dial, 14074000 to
        // 14078000 Hz for example, so that the capture still covers it. The spans have to be taken
        // before the list is cleared.
        for (const auto& c : o.decoder_channels) spans.push_back({c.dial, c.dial + 4000});
        o.decoder_channels.clear();
        o.known_channels = false;
    }
}

// The daemon's options; true when the line only sends a control-socket command, which
// needs no receiver and so no more checks.
bool only_sends_a_command(const Options& o, const Marks& m) {
    // complete() has already dealt with --kill by this point, so only --daemon can still justify a
    // PID file.
    if (m.pid_file && !o.daemon) fail("--pid-file requires --daemon or --kill");
    if (m.log_file && !o.daemon) fail("--log-file requires --daemon");
    if (o.daemon && o.list_devices) fail("--daemon cannot be combined with --list-devices");
    if (!o.audio_command.empty()) {
        if (o.audio_control.empty()) fail("--audio-command requires --audio-control");
        return true;
    }
    // The log path has a default, so it is empty only when the user set it so. Tested after the
    // command case above, which returns without needing a log.
    if (o.daemon && o.log_file.empty()) fail("Daemon log path cannot be empty");
    return false;
}

void check_rx888_options(Options& o, const Marks& m, const BackendRules& backend) {
    const std::string rx888_sdrplay =
        "RX-888 uses native HF direct sampling; SDRplay gain/API/antenna settings and IQ replay do not apply";
    // Two ways lead to the value checks: an RX-888 option on the line, or the RX-888 backend
    // chosen without one. When devices are listed, RX-888 options pass with any backend, but the
    // values are still checked if that backend is the RX-888.
    bool rx888_checks = false;
    if (m.rx888_option && !o.list_devices) {
        if (!backend.rx888_settings || !o.iq_file.empty()) fail("RX-888 settings require live --backend rx888");
        if (o.rx888_return_wait > 0) fail("--rx888-return-wait applies to --list-devices only");
        rx888_checks = true;
    } else if (backend.rx888_settings) {
        if (!o.iq_file.empty()) fail(rx888_sdrplay);
        rx888_checks = true;
    }
    if (rx888_checks) {
        if (!o.api_library.empty() || m.sdrplay_gain || !o.antenna.empty()) fail(rx888_sdrplay);
        // Only AGC that was asked for and is still on is refused. AGC that is on merely by default
        // is switched off silently below.
        if (m.agc && o.agc) fail("RX-888 uses manual gain; set --rx888-gain and --rx888-attenuation");
        o.agc = false;
        check_rx888(o);
    }
}

// SDRplay, RTL-SDR and USB switches
void check_sdrplay_and_rtl_options(const Options& o, const Marks& m, const BackendRules& backend) {
    // These tests read the final switch values and not marks, so a switch that ends up off is
    // accepted with any backend.
    if ((o.rf_notch || o.mw_notch) && !backend.sdrplay_switches)
        fail("Hardware notch filters require local SDRplay receivers");
    if (o.bias_t && !backend.sdrplay_switches)
        fail("--bias-t is the SDRplay bias tee; the RX-888 has --rx888-bias-t and an RTL-SDR --rtl-bias-t");
    if (o.rtl_bias_t && !backend.rtl_settings) fail("--rtl-bias-t requires --backend rtl-sdr");
    const std::string rtl_api = "RTL-SDR runs through rtl_tcp, not the SDRplay API: --api-library does not apply";
    // This branch is for a server the user runs, the other for one started here. An external
    // server chooses its own dongle, so --serial is refused with it.
    if (m.rtl_server) {
        if (!backend.rtl_settings || !o.iq_file.empty())
            fail("--rtl-host/--rtl-port require the RTL-SDR TCP backend, without IQ replay");
        if (o.rtl_host.empty()) fail("RTL TCP host cannot be empty");
        if (!o.api_library.empty()) fail(rtl_api);
        if (!o.serial.empty())
            fail("--serial runs the bundled rtl_tcp for that dongle; --rtl-host/--rtl-port are for an external "
                 "rtl_tcp server. Give one or the other");
    } else {
        if (o.rtl_host.empty()) fail("RTL TCP host cannot be empty");
        if (backend.rtl_settings && !o.api_library.empty()) fail(rtl_api);
        if (!backend.rtl_settings && (!o.rtl_tcp_program.empty() || !o.rtl_library.empty()))
            fail("--rtl-tcp-program and --rtl-library require --backend rtl-sdr");
    }
    // The mark refuses the option on other hardware or in replay, even when its value equals the
    // default. The value itself is checked for every backend on the next line.
    if (m.usb_mode && (!backend.sdrplay_switches || !o.iq_file.empty())) fail("--usb-mode requires SDRplay hardware");
    check_lone(o, "--usb-mode");
}

// Who reports the spots: a valid callsign and grid, and live reception, for either network.
void check_reporting(Options& o) {
    // Stored in upper case, so what is reported does not depend on how it was typed. The lone
    // checks fold case themselves because refused_value hands them the text as entered.
    o.callsign = ascii_upper(o.callsign);
    o.grid = ascii_upper(o.grid);
    check_lone(o, "--callsign");
    check_lone(o, "--grid");
    // The lone checks above let an empty callsign or grid pass, since decoding needs neither.
    // Publishing needs both, so each network asks for them here.
    if (o.wsprnet && (o.callsign.empty() || o.grid.empty())) fail("--wsprnet requires --callsign and --grid");
    if (o.wsprnet && !o.iq_file.empty()) fail("--wsprnet requires live reception; IQ replay is not published");
    if (o.pskreporter && (o.callsign.empty() || o.grid.empty())) fail("--pskreporter requires --callsign and --grid");
    if (o.pskreporter && !o.iq_file.empty()) fail("--pskreporter requires live reception; IQ replay is not published");
}

// Decoder mode: its fixed audio, its channels and workers, its reporters, then the capture.
void check_decoder_mode(Options& o, const Marks& m, const BackendRules& backend, const std::vector<Span>& spans) {
    if (m.frequency) fail("Use --frequencies for decoder channels and --center-frequency for the receiver center");
    if (m.audio_mode_option || o.modulation != Modulation::USB)
        fail("Decoder mode uses internal USB audio at 12000 Hz; --wav, --sink, --audio-rate and LSB/AM are "
             "audio-mode options");
    // Fixed because the decoders' period lengths are counted in samples at 12 kHz.
    o.audio_rate = 12000;
    if (m.bandwidth) {
        // Narrower than the 200 to 20000 Hz that check_hardware_and_audio allows later, so the
        // decoder's limits have to be tested here.
        if (!(o.bandwidth >= 1000 && o.bandwidth <= 5000)) fail("Decoder channel bandwidth must be 1000..5000 Hz");
    } else {
        o.bandwidth = 4000;
    }
    const std::size_t count = o.decoder_channels.size();
    // Receivers mode may run without any channel. Otherwise a span is enough, since known windows
    // or analysis channels can work without a decoder channel. The count is tested before it is
    // cast below.
    if ((!o.receivers_mode && count == 0 && spans.empty()) || count > static_cast<std::size_t>(channel_limit))
        fail(channel_count_message);
    if (o.decoders != 0 && static_cast<std::size_t>(o.decoders) != count)
        fail("--decoders must match the number of selected band/mode or frequency/mode channels");
    // From here on the record holds the real count, whether or not --decoders was given.
    o.decoders = static_cast<std::int32_t>(count);
    // Receivers mode overrides a given --workers. Elsewhere only 0, which means not given, is
    // replaced by a number taken from the channels and processors, and the lone checks below then
    // judge the result.
    if (o.receivers_mode) o.workers = 1;
    else if (o.workers == 0) o.workers = default_workers(count, std::thread::hardware_concurrency());
    for (const char* option : {"--workers", "--decode-depth", "--decoder-timeout", "--wspr-timeout"})
        check_lone(o, option);
    // Only the programs of the selected modes must be set: an empty WSPR decoder is no obstacle to
    // an FT8 channel.
    bool missing_program = std::any_of(o.decoder_channels.begin(), o.decoder_channels.end(),
                                       [&](const DecoderChannel& c) { return decoder_option(o, c.mode).empty(); });
    if (o.all_txt.empty() || missing_program) fail("Selected decoder executable and ALL.TXT path cannot be empty");
    check_reporting(o);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& c = o.decoder_channels[i];
        // The upper limit applies to the channel's top edge and not to its dial, so a dial just
        // under 2000 MHz is refused once its width passes the limit.
        if (!(c.dial >= 1000 && c.dial + channel_width(o, c) <= 2000000000.0))
            fail("Decoder frequencies must be between 1k and 2000M Hz");
        // Comparing with earlier channels covers each pair once; at the limit of 96 channels that
        // is 4560 comparisons. The same dial in two modes is allowed.
        for (std::size_t j = 0; j < i; ++j)
            if (o.decoder_channels[j].dial == c.dial && o.decoder_channels[j].mode == c.mode)
                fail("Duplicate decoder frequency/mode");
    }
    if (m.centre) check_lone(o, "--center-frequency");
    // Planned last, from channels and spans that have passed their checks. The marks tell the
    // planner whether the centre and the IQ rate were the user's own.
    plan_capture(o, backend, spans, m.centre, m.iq_rate);
}

// Audio and analysis channels, in every mode: the known windows added, each inside the capture.
void check_audio_and_analysis_channels(Options& o) {
    // Counted before the known windows are added, so those do not use up the user's 16.
    if (o.audio_channels.size() + o.analysis_channels.size() > 16) fail("At most 16 audio and analysis channels per SDR");
    if (o.known_channels && o.wideband) {
        for (auto& window : sig::known_channels_in(o.frequency, o.capture_width, 128, o.known_selection)) {
            // A channel the user defined under a window's id is kept, and the built-in window
            // gives way to it.
            bool named = std::any_of(o.analysis_channels.begin(), o.analysis_channels.end(),
                                     [&](const AnalysisChannel& c) { return c.id == window.id; });
            if (named) continue;
            // A window that never reports (the picture windows) keeps its report=off.
            window.selection.report = window.selection.report && sig::known_window_reports(window, true);
            o.analysis_channels.push_back(std::move(window));
        }
    }
    if (o.wideband) {
        // Runs after the windows were added, so they are held to the capture like the user's own
        // channels.
        for (const auto& c : o.audio_channels) validate_audio_capture(c, o.frequency, o.capture_width);
        for (const auto& c : o.analysis_channels) validate_analysis_capture(c, o.frequency, o.capture_width);
    } else {
        if (!o.audio_channels.empty()) fail("Audio channels need decoder, hybrid or receivers mode");
        if (!o.analysis_channels.empty()) fail("Analysis channels need decoder, hybrid or receivers mode");
    }
    if (o.receivers_mode && !o.decoder_channels.empty()) fail("Audio receiver mode does not take FTx channels");
}

// Hardware and audio values, in every mode
void check_hardware_and_audio(Options& o, const Marks& m, const BackendRules& backend, bool rate_explicit) {
    // Also true for a backend that plans its own rate, so such a backend is refused for replay
    // even when --sample-rate was not given.
    if (rate_explicit && !o.iq_file.empty())
        fail("--sample-rate controls hardware; decoder IQ replay uses --iq-rate and audio replay uses 64000 Hz");
    // The check is optional: a backend that sets none accepts the rate as it is.
    if (backend.check_sample_rate) backend.check_sample_rate(o);
    check_lone(o, "--audio-rate");
    check_lone(o, "--rtl-gain");
    if (backend.rtl_settings && (o.ppm != std::floor(o.ppm) || !o.antenna.empty()))
        fail("RTL-SDR requires integer PPM and does not support --antenna");
    // AM needs its own default because its bandwidth spans both sidebands; 6000 Hz leaves 3000 Hz
    // of audio. It has to be set before the bandwidth checks below.
    if (o.modulation == Modulation::AM && !m.bandwidth) o.bandwidth = 6000;
    // Listing devices needs no frequency, and neither does a replay in audio mode. In the other
    // modes a replay is still held to the range.
    if (!o.list_devices && !(!o.iq_file.empty() && !o.wideband) && !(o.frequency >= 1000 && o.frequency <= 2000000000.0))
        fail("--frequency is required and must be between 1k and 2000M Hz");
    check_lone(o, "--bandwidth");
    double audio_bandwidth = o.modulation == Modulation::AM ? o.bandwidth / 2 : o.bandwidth;
    // The audio must stay below half the sample rate, and equality is refused too: USB at 4000 Hz
    // does not fit a rate of 8000 Hz. The decoder defaults pass, with 4000 Hz against 6000.
    if (!(audio_bandwidth < o.audio_rate / 2.0)) fail("Receive audio bandwidth must be below half the audio sample rate");
    for (const char* option : {"--audio-gain", "--duration", "--ppm", "--gain-reduction", "--sink", "--antenna"})
        check_lone(o, option);
    // Compares the paths as text, so that a recording is not written over the file it is being
    // read from.
    if (!o.iq_file.empty() && o.iq_file == o.wav) fail("IQ input and WAV output must be different files");
    if (o.list_devices && (!o.iq_file.empty() || !o.wav.empty()))
        fail("--list-devices cannot be combined with IQ replay or WAV output");
}

// The second stage: channels, defaults and every cross-option check, in a fixed order.
void complete(Options& o, Marks& m, const BackendRulesList& backends) {
    std::vector<Span> spans;
    if (m.frequencies && m.bands) fail("Choose --bands or --frequencies, not both");
    // Answered before channels and backend are looked at, so a bare --list-frequencies needs no
    // receiver settings.
    if (o.list_frequencies) {
        if (o.daemon || o.kill || o.list_devices || m.pid_file || m.log_file)
            fail("--list-frequencies cannot be combined with daemon control or --list-devices");
        return;
    }
    choose_channels(o, m, spans);
    // Comes before --kill, which needs the path to find the daemon. A default is filled in before
    // parsing, so only an empty value from the user fails.
    if (o.pid_file.empty()) fail("Daemon PID path cannot be empty");
    if (o.kill) {
        if (m.other_option)
            fail("--kill accepts only --pid-file and --config; do not include receiver options or --daemon");
        return;
    }
    if (only_sends_a_command(o, m)) return;
    const BackendRules* found = rules_of(backends, o.backend);
    if (!found) fail("Backend must be " + backend_choice(backends));
    const BackendRules& backend = *found;

    check_rx888_options(o, m, backend);
    check_sdrplay_and_rtl_options(o, m, backend);
    // Depends on both mode and backend, so it cannot be set before the line is read. It must come
    // before the decoder checks, which plan the capture, and before the backend's own rate check.
    if (!m.sample_rate) o.sample_rate = o.wideband ? backend.wideband_rate : backend.audio_mode_rate;
    // A backend whose capture planning picks the rate treats it as given.
    const bool rate_explicit = m.sample_rate || backend.plan;

    if (!o.wideband) {
        if (m.decoder_option) fail("Decoder options require --mode decoder");
    } else if (!o.list_devices) {
        // Must run before the channel checks below, which compare audio and analysis channels with
        // the planned centre and capture width. Listing devices skips it, so no decoder channel is
        // needed for that.
        check_decoder_mode(o, m, backend, spans);
    }
    check_audio_and_analysis_channels(o);
    check_hardware_and_audio(o, m, backend, rate_explicit);
}

}  // namespace

int default_workers(std::size_t channels, unsigned processors) {
    if (channels == 0) return 1;
    // Also covers 0, which hardware_concurrency returns when the number of processors is not
    // known.
    if (processors <= 3) return 1;
    // Half the processors, but no more workers than channels and never above 32: 10 channels on 8
    // processors give 4 workers, and 2 channels on the same machine give 2.
    std::size_t workers = std::min<std::size_t>({channels, processors / 2, 32});
    return static_cast<int>(std::max<std::size_t>(workers, 1));
}

Options parse_options(const std::vector<std::string>& arguments, const BackendRulesList& backends) {
    std::vector<const char*> argv;
    // The pointers borrow from the caller's strings, which stay alive until the other overload
    // returns.
    for (const auto& a : arguments) argv.push_back(a.c_str());
    return parse_options(static_cast<int>(argv.size()), argv.data(), backends);
}

Options parse_options(int argc, const char* const* argv, const BackendRulesList& backends) {
    // --help and --version need no folder and no configuration file, so they answer even
    // where HOME is not set; a line that is wrong besides is said, never answered with help.
    {
        Options plain;
        Marks ignored;
        try {
            read_options(std::vector<std::string>(argv, argv + argc), plain, ignored);
        } catch (const std::exception&) {
            // An error that comes after --help or --version is thrown. One that comes before
            // either was reached is dropped here, because the line is read again below with its
            // configuration and refused there if it is still wrong.
            if (plain.help || plain.version) throw;
        }
        if (plain.help || plain.version) return plain;
    }
    std::vector<std::string> args = configured_arguments(argc, argv);
    Options o;
    // The path defaults go in before the options are read, so an option on the line or in the
    // configuration replaces them. Both journals start out on the same file.
    o.pid_file = default_pid_file();
    o.log_file = default_state_file("morlith.log");
    o.all_txt = default_state_file(platform::decode_log_name);
    o.signal_journal = default_state_file("signal-events.jsonl");
    o.survey_journal = default_state_file("signal-events.jsonl");
    o.wefax_images = default_state_file("wefax");
    Marks marks;
    read_options(args, o, marks);
    // Still needed after the first reading, which may have stopped at an error before it reached
    // --help.
    if (o.help || o.version) return o;
    complete(o, marks, backends);
    return o;
}

// Returns the refusal as text, or an empty string when the value is accepted. It reads the one
// setting into a fresh record and never calls complete(), so a value that only clashes with other
// settings is not refused here.
std::string refused_value(const std::string& key, const std::string& value, const BackendRulesList& backends) {
    const std::string option = "--" + key;
    std::vector<std::string> args{"morlith"};
    // The key's name after the dot is not used; the value alone is parsed as a channel
    // specification.
    if (key.rfind("audio.", 0) == 0) {
        args.insert(args.end(), {"--audio-channel", value});
    } else if (key.rfind("analysis.", 0) == 0) {
        args.insert(args.end(), {"--analysis-channel", value});
    } else if (const SwitchOption* s = switch_option(option); s && s->form == SwitchOption::pair) {
        return "";  // a file's true or false, which its reader takes or refuses itself
    } else {
        args.insert(args.end(), {option, value});
    }
    Options o;
    Marks m;
    try {
        read_options(args, o, m);
        // read_options stores several values without testing their range, so the option's lone
        // check has to follow. For a key without one this does nothing.
        check_lone(o, option);
        if (key == "backend" && !rules_of(backends, o.backend)) fail("Backend must be " + backend_choice(backends));
        // No band or frequency at all is a selection still to be made, not a value refused.
        if (key == "bands" && !trim_blanks(value).empty())
            for (const auto& band : m.items) (void)known_band_span(band);
        // Run for its errors alone: the channels it adds disappear with the local record. Since
        // --modes is not on this line, a prefix may name any mode.
        if (key == "frequencies" && !trim_blanks(value).empty()) frequency_channels(o, m);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}
