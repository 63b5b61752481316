#include "engine/core/texts.hpp"
#include "engine/core/version.hpp"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "engine/core/band_presets.hpp"
#include "engine/core/switch_options.hpp"
#include "engine/core/value_options.hpp"
#include "platform/product_folders.hpp"

namespace {

struct Line {
    const char* option;       // empty: a heading, a paragraph line or an empty line; nullptr: a table's option
    const char* description;  // '\n' starts a continuation line; for a table's option, its name
    bool value = false;       // the table's option is a value option, else a switch
};

// The help lines of a switch, from the switch table.
Line switch_help(const char* name) { return {nullptr, name}; }

// The help line of a value option, from the value options table.
Line value_help(const char* name) { return {nullptr, name, true}; }

// "--X on|off", "--X, --no-X", or "--X" and "--no-X" on lines of their own.
std::vector<std::pair<std::string, std::string>> switch_lines(const char* name) {
    const SwitchOption* s = switch_option(name);
    if (!s || !s->help) throw std::logic_error(std::string("No help for the switch ") + name);
    const std::string no = std::string("--no-") + (s->name + 2);
    if (s->form == SwitchOption::on_off) return {{std::string(s->name) + " on|off", s->help}};
    if (!s->help_off) return {{std::string(s->name) + ", " + no, s->help}};
    return {{s->name, s->help}, {no, s->help_off}};
}

// Two blanks, the option, blanks up to column 30; continuation lines indented by 29 blanks.
std::string option_lines(const std::vector<Line>& given) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& line : given) {
        if (line.option) lines.emplace_back(line.option, line.description);
        else if (line.value) {
            const ValueOption* v = value_option(line.description);
            if (!v) throw std::logic_error(std::string("No help for the value option ") + line.description);
            lines.push_back(value_help_line(*v));
        } else
            for (auto& l : switch_lines(line.description)) lines.push_back(std::move(l));
    }
    std::string out;
    for (const auto& [option, description] : lines) {
        if (option.empty()) {
            out += description;
            out += '\n';
            continue;
        }
        std::string head = "  " + option;
        head.append(head.size() < 29 ? 29 - head.size() : 1, ' ');
        const std::string& text = description;
        std::size_t start = 0;
        for (bool first = true;; first = false) {
            auto end = text.find('\n', start);
            out += first ? head : std::string(29, ' ');
            out += text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            out += '\n';
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return out;
}

// What the engine is and how it is started, and its general options.
std::vector<Line> usage_lines() {
    return {
        {"", "SDRplay receiver and FT8/FT4/JS8/WSPR decoder"},
        {"", ""},
        {"", "Usage:"},
        {"", "  morlith [-f HZ] [audio options] [receiver options]"},
        {"", "  morlith --mode decoder --bands LIST [options]"},
        {"", "  morlith --mode decoder --frequencies LIST [options]"},
        {"", "  morlith --config PATH [overrides]"},
        {"", "  morlith --kill [--pid-file PATH]"},
        {"", "  morlith --list-frequencies | --list-devices | --help | --version"},
        {"", "Frequencies and rates accept k/M suffixes: 3k, 14.074M, 10M."},
        {"", ""},
        {"", "General:"},
        {"--config PATH", "Read settings from PATH only (key = value lines; /dev/null for none)\n"
                          "instead of the system and user morlith.conf; options override them"},
        {"--mode MODE", "audio (default), decoder, hybrid (same as decoder) or receivers"},
        {"--list-frequencies", "Print the preset dial frequencies of the selected --modes"},
        {"-h, --help", "Print this text"},
        {"--version", "Print the version"},
    };
}

// Which receiver the engine opens.
std::vector<Line> receiver_lines() {
    return {
        {"", ""},
        {"", "Device selection:"},
        {"--backend NAME", "sdrplay (default), rtl-sdr or rx888"},
        {"--list-devices", "List the receivers that are present and exit"},
        {"--serial SERIAL", "Open the receiver with this serial number"},
        {"--api-library PATH", "SDRplay API library to load instead of the installed one"},
        {"", "  Supported SDRplay models: RSP1, RSP1A, RSP1B, RSP2, RSPduo, RSPdx, RSPdx-R2"},
        {"", ""},
        {"", "RTL-SDR:"},
        {"--backend rtl-sdr --serial ID", "Start rtl_tcp for the dongle with this id (from --list-devices)"},
        {"--rtl-host HOST", "Use an outside rtl_tcp server on HOST (default 127.0.0.1)"},
        {"--rtl-port PORT", "Its TCP port (default 1234)"},
        {"--rtl-tcp-program PATH", "The rtl_tcp program to start (default: beside morlith, else PATH)"},
        {"--rtl-library PATH", "The librtlsdr library the dongle listing loads"},
    };
}

// What a wideband capture feeds besides the digital decoders.
std::vector<Line> channel_lines() {
    return {
        {"", ""},
        {"", "Live independent audio (wideband decoder/hybrid/receivers modes):"},
        {"--audio-channel SPEC", "Add an audio receiver, for example\n"
                                 "id=voice1,frequency=14.250M,modulation=USB,bandwidth=3k,\n"
                                 "audio-rate=48000,audio-gain=10,socket=/PATH/voice1.sock\n"
                                 "(repeatable; a channel with the same id is replaced)"},
        {"--audio-control PATH", "Serve the control socket at PATH"},
        {"--audio-command TEXT", "Send TEXT to the control socket named by --audio-control and exit"},
        {"--remove-audio-channel ID", "Remove an audio receiver given earlier (or in a configuration file)"},
        {"--clear-audio-channels", "Remove every audio receiver given so far"},
        {"", ""},
        {"", "Real-time signal analysis (decoder/hybrid/receivers modes):"},
        {"--analysis-channel SPEC", "Add an analysis channel, for example\n"
                                    "id=sig20m,frequency=14.070M,modulation=USB,bandwidth=3k,modes=auto\n"
                                    "(repeatable; a channel with the same id is replaced)"},
        {"--remove-analysis-channel ID", "Remove an analysis channel given earlier"},
        {"--clear-analysis-channels", "Remove every analysis channel given so far"},
        {"--signal-journal PATH", "JSON-lines journal of signal events, or off"},
        {"--wefax-images DIR", "Folder for weather-fax pictures"},
        {"", ""},
        {"", "Wideband signal survey (decoder/hybrid/receivers modes):"},
        switch_help("--survey"),
        switch_help("--known-channels"),
        {"--known-modes LIST", "all, none or a comma list of cw, psk31, rtty, olivia, vorq, sstv,\n"
                               "wefax, msk144: the modes the known windows decode"},
        {"--known-band-modes LIST", "Per band, for example 40:cw+rtty,20:psk31 (BAND: for none);\n"
                                    "bands not listed host no known window"},
        {"--fax-channels LIST", "Weather-fax windows to receive by id, or none"},
        switch_help("--spot"),
        switch_help("--share"),
        switch_help("--known-channels-report"),
        switch_help("--online-callsign-check"),
        {"--dx-clusters LIST", "host:port DX cluster nodes tried in order (at most 8), or off"},
        value_help("--survey-bandwidth"),
        value_help("--survey-max-decoders"),
        value_help("--survey-min-snr"),
        {"--survey-journal PATH", "JSON-lines journal of the survey, or off"},
        {"", ""},
        {"", "Graph history:"},
        {"--history-db PATH", "sqlite history of decode activity, or off (default off)"},
        value_help("--history-days"),
    };
}

// The legacy audio mode, the digital decoders and their reporting.
std::vector<Line> decoder_lines() {
    return {
        {"", ""},
        {"", "Legacy audio mode:"},
        {"-f, --frequency HZ", "Dial (USB/LSB) or carrier (AM) frequency"},
        {"-m, --modulation MODE", "USB (default), LSB or AM"},
        {"--audio-rate HZ", "Output audio rate, 8000..192000 (default 48000)"},
        {"--sink NAME", "Play to the sound device NAME"},
        {"--wav PATH", "Write a mono 16-bit WAV file instead of playing"},
        {"", ""},
        {"", "FT8/FT4/JS8/WSPR decoder mode:"},
        {"--modes LIST", "FT8 (default), FT4, JS8, JS8-FAST, JS8-TURBO, JS8-SLOW, WSPR;\n"
                         "JS8 periods: 15 s, FAST 10 s, TURBO 6 s, SLOW 30 s; WSPR 120 s"},
        {"--bands LIST", "Preset bands, for example 40,30,20 (160 through 70cm)"},
        {"--band-centres LIST", "Preferred capture centre per band, for example 70cm:435.0M"},
        {"--band-modes LIST", "Modes per band, for example 40:FT8+FT4,20:WSPR (BAND: for none)"},
        {"--frequencies LIST", "USB dial frequencies, for example FT8:14.074M,FT4:14.080M"},
        {"--decoders N", "Number of decoder channels (must match the selection)"},
        {"--center-frequency HZ", "Capture centre (default: chosen from the channels)"},
        {"--wspr-decoder PATH", "WSPR decoder program (default wsprd)"},
        switch_help("--wsprnet"),
        {"--js8-decoder PATH", "JS8 decoder program (default tovrek)"},
        {"--all-txt PATH", "Decode log (default ALL.TXT in the state folder)"},
        {"--workers N", "Decoder threads, 1..32 (default: from the processor count)"},
        {"--decoder PATH", "FT8/FT4 decoder program (default jt9)"},
        {"--decode-depth N", "Decoder depth 1..3 (default 2)"},
        {"--decoder-timeout SECONDS", "Time limit of one decoder run, >0..60 (default 12)"},
        {"--wspr-timeout SECONDS", "Time limit of one WSPR decoder run, >0..110 (default 60)"},
        value_help("--buffer-seconds"),
        {"--work-dir PATH", "Existing folder for the decoders' temporary folders"},
        {"", ""},
        {"", "PSK Reporter (decoder mode):"},
        switch_help("--pskreporter"),
        switch_help("--spot-dedup"),
        {"--callsign CALL", "Your receiving station's callsign"},
        {"--grid LOCATOR", "Your 4, 6 or 8 character Maidenhead locator"},
    };
}

// The capture, its levels and each kind of receiver's own settings.
std::vector<Line> hardware_lines() {
    return {
        {"", ""},
        {"", "Capture and levels (both modes):"},
        {"--sample-rate HZ", "Hardware sample rate (SDRplay 2M..10M, RTL-SDR up to 3.2M)"},
        {"-b, --bandwidth HZ", "Audio bandwidth 200..20000; decoder channel width 1000..5000"},
        {"--audio-gain N", "Audio gain, >0..10000 (default 10)"},
        {"--rx888-rate full|half", "RX-888 ADC clock: full (128 MS/s, 0-64 MHz) or half (64 MS/s, 0-32 MHz)"},
        {"--rx888-coverage bands|all", "RX-888 capture sized to the selection, or 0 Hz to 90% of Nyquist"},
        {"--gpu, --rx888-gpu auto|off", "Receive engine on an NVIDIA GPU when one answers, or always the CPU"},
        {"--rx888-receive VALUE", "Accepted from older settings files; it changes nothing"},
        {"--rx888-attenuation DB", "RX-888 HF attenuator 0..31.5 in 0.5 dB steps (default 10)"},
        {"--rx888-gain DB", "RX-888 HF VGA gain -8..32 (default 0)"},
        switch_help("--rx888-bias-t"),
        switch_help("--rx888-reference"),
        {"--rx888-firmware PATH", "Firmware image for an RX-888 in boot-loader mode"},
        value_help("--rx888-recovery"),
        {"--rx888-library PATH", "USB library to load for the RX-888"},
        value_help("--rx888-return-wait"),
        switch_help("--rf-notch"),
        switch_help("--bias-t"),
        switch_help("--mw-notch"),
        switch_help("--agc"),
        {"--ppm N", "Frequency correction in parts per million, -1000..1000"},
        {"--duration SECONDS", "Run time, 0 = unlimited (default), at most 86400"},
        switch_help("--stats"),
        {"", ""},
        {"", "SDRplay settings:"},
        {"--antenna PORT", "A, B, C or HiZ"},
        {"--gain-reduction DB", "IF gain reduction 20..59 (default 50)"},
        {"--lna-state N", "Model- and band-specific RF gain state (default 0)"},
        {"--usb-mode MODE", "bulk or isochronous (default)"},
        {"", ""},
        {"", "RTL-SDR settings:"},
        {"--rtl-gain DB", "Manual tuner gain -10..60 (default 25)"},
        {"--direct-sampling MODE", "HF direct sampling: auto, off, i, q or q-check"},
        switch_help("--rtl-bias-t"),
    };
}

// Stopping, running in the background, USB devices, folders, replay and examples.
std::vector<Line> running_lines(const std::string (&state)[2]) {
    return {
        {"", ""},
        {"", "Stopping:"},
        {"", "  Ctrl-C (SIGINT), SIGTERM, closing the terminal (SIGHUP), the end of a piped"},
        {"", "  standard input, or the launcher's stop request stops reception cleanly and"},
        {"", "  cancels running decodes. --daemon runs on in the background (or as a systemd"},
        {"", "  Type=notify service) with --pid-file and --log-file, and"},
        {"", "  morlith --kill --pid-file PATH stops it. A decoder receiver writes a"},
        {"", "  \"Performance:\" line to standard error every minute."},
        switch_help("--daemon"),
        {"--pid-file PATH", "Process-id file of a --daemon run, read by --kill"},
        {"--log-file PATH", "Log file of a --daemon run"},
        {"--kill", "Stop the daemon named by --pid-file"},
        {"", ""},
        {"", "USB devices:"},
        {"--bind-usb-receivers", "Give every RX-888 and RTL-SDR without a driver its USB driver"},
        {"--usb-service PRODUCT LOG", "Run as the USB service (root): detach the DVB-T driver from\n"
                                      "RTL-SDR dongles and replug RX-888s on request, logging to LOG"},
        {"--install-usb-service PRODUCT LOG", "Write, enable and start the USB service's systemd unit"},
        {"--remove-usb-service PRODUCT", "Stop and remove the USB service's unit"},
        {"", state[0].c_str()},
        {"", state[1].c_str()},
        {"", "Explicit paths remain relative to the launch directory."},
        {"", ""},
        {"", "IQ file replay:"},
        {"--iq-file PATH", "Read little-endian 16-bit I,Q pairs instead of a radio"},
        {"--iq-rate HZ", "Sample rate of a decoder IQ replay, 64000..10M (default 64000)"},
        {"--start-utc STAMP", "UTC of the first replayed sample, YYYYMMDD_HHMMSS"},
        {"", ""},
        {"", "Examples:"},
        {"", "  # Settings from a file, with a different band list:"},
        {"", "  morlith --config station.conf --bands 40,20"},
        {"", "  # USB audio on 14.074 MHz for a WSJT-X program:"},
        {"", "  morlith -f 14.074M --sink wsjtx_in"},
        {"", "  # Decode FT8 on 40 m, 30 m and 20 m internally:"},
        {"", "  morlith --mode decoder --bands 40,30,20 --callsign N0CALL --grid FN31"},
        {"", ""},
        {"", "Morlith is normally run from the Morlith launcher."},
    };
}

std::string build_usage() {
    const std::string folder = platform::spotter_folder_name;
    // The folder lines point into these, which live until the text is made.
    const std::string state_lines[] = {
        "Default logs and ALL.TXT: $LOCALAPPDATA/" + folder + "/ (else $XDG_STATE_HOME/" + folder + "/ or",
        "~/.local/state/" + folder + "/)"};
    std::vector<Line> lines;
    for (const auto& part : {usage_lines(), receiver_lines(), channel_lines(), decoder_lines(), hardware_lines(),
                      running_lines(state_lines)})
        lines.insert(lines.end(), part.begin(), part.end());
    return option_lines(lines);
}

}  // namespace

const std::string& usage() {
    static const std::string text = build_usage();
    return text;
}

std::string version_banner() {
    return std::string("morlith version ") + morlith_version + " - Copyright (C) the Morlith authors\n";
}

std::string frequency_list(const std::vector<DigitalMode>& modes) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (DigitalMode mode : modes) {
        out << "Common " << digital_mode_name(mode) << " USB dial frequencies (160m through 70cm):\n";
        out << "Band   Dial MHz   Notes\n";
        for (const auto& preset : band_presets()) {
            double dial = band_frequency(preset.id, mode);
            if (dial == 0) continue;
            int decimals = std::fmod(dial, 1000) == 0 ? 3 : 4;
            out << std::left << std::setw(5) << band_label(preset.id) << std::right << std::setw(8) << std::fixed
                << std::setprecision(decimals) << dial / 1e6 << '\n';
        }
        if (mode == DigitalMode::FT8) out << "6m     50.323     Intercontinental (use --frequencies 50.323M)\n";
        out << '\n';
    }
    out << "Select primary channels with --bands, for example:\n"
           "  --mode decoder --modes FT8,FT4 --bands 40,30,20\n"
           "Or specify USB dial frequencies directly:\n"
           "  --frequencies FT8:14.074M,FT4:14.080M\n"
           "FT8 is the default for unprefixed frequencies and bands.\n";
    return out.str();
}
