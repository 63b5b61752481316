/*
 * Feeds command lines to parse_options and checks either the exact refusal text or the fields of
 * the resulting Options. The refusals are tables of arguments and messages run through one fixture
 * helper, while accepted lines are parsed and read field by field. The tests go from single values
 * through combinations of options to the derived capture: centre frequency, sample rate, width,
 * decoder channels and workers. Many cases sit right on or beside a limit, so changing a limit, a
 * message or the order of the checks shows up here.
 */
#include "engine/app/engine_options.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/core/capture_fit_error.hpp"
#include "engine/core/state_paths.hpp"
#include "engine/core/texts.hpp"
#include "engine/core/value_options.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

using Args = std::vector<std::string>;

// One refused command line and the whole message expected for it. The text is compared for
// equality, so a changed word or number in a message must be changed here too.
struct ErrorCase {
    Args args;
    std::string message;
};

// The helpers are static and protected: a TEST_F body is a method of a class derived from this
// one, so it can call them by their plain names.
class Parser : public ::testing::Test, protected PrivateFolders {
protected:

    // Takes its own copy because it puts the program name and a config option in front. /dev/null
    // reads as empty, so no settings file adds to the arguments under test. The --kill cases rely
    // on --config being allowed beside --kill, since it is present in all of these lines.
    static Options parse(Args args) {
        args.insert(args.begin(), {"morlith", "--config", "/dev/null"});
        return parse_options(args);
    }
    // This member hides the free function of the same name, so the call inside has to be
    // qualified.
    static std::string error_of(const Args& args) {
        return testing_support::error_of([&] { parse(args); });
    }
    // True only when the refusal has the type CaptureFitError. Another exception and a successful
    // parse both give false, so this checks the type while error_of checks the text.
    static bool fit_error(const Args& args) {
        try {
            parse(args);
        } catch (const CaptureFitError&) {
            return true;
        } catch (...) {
        }
        return false;
    }
    // Uses EXPECT rather than ASSERT, so one wrong message does not hide the cases after it. The
    // joined arguments are printed on failure to show which row it was.
    static void expect_errors(const std::vector<ErrorCase>& cases) {
        for (const auto& c : cases) {
            std::string joined;
            for (const auto& a : c.args) joined += a + " ";
            EXPECT_EQ(c.message, error_of(c.args)) << joined;
        }
    }
};

// A short decoder command line that parses by itself: band 20 with the default mode gives one FT8
// channel at 14074000. A case built on it is therefore refused for what it adds.
const Args decoder = {"--mode", "decoder", "--bands", "20"};

// Works on a copy of base, so the shared constants stay as they are. The additions go last, where
// they override an earlier use of the same option.
Args with(Args base, const Args& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

}  // namespace

TEST_F(Parser, ValueReadersAndSingleOptionErrors) {
    // The rejected name is appended to this text. For "FT8," that name is empty, so the message
    // ends after the colon and space.
    const std::string digital = "Digital mode must be FT8, FT4, JS8, JS8-FAST, JS8-TURBO, JS8-SLOW or WSPR: ";
    // Most of these lines also lack a frequency, yet the bad value is what gets reported, so
    // values are checked before the required options. For "infM" the message quotes "inf", which
    // shows that the M suffix is taken off first. The pair with --help and --nope in both orders
    // shows that asking for help does not excuse an unknown option.
    expect_errors(
        {
            {{"--sample-rate", "2.0485M"}, "Sample rate must be a positive integer in Hz, at most 64M"},
            {{"--sample-rate", "65M"}, "Sample rate must be a positive integer in Hz, at most 64M"},
            {{"--sample-rate", "0"}, "Sample rate must be a positive integer in Hz, at most 64M"},
            {{"--sample-rate", "2x"}, "Invalid number: 2x"},
            {{"-f", "14.074m "}, "Invalid number: 14.074m "},
            {{"-f", "0x10"}, "Invalid number: 0x10"},
            {{"-f", "infM"}, "Invalid number: inf"},
            {{"-f", "1e999"}, "Invalid number: 1e999"},
            {{"--ppm", ""}, "Invalid number: "},
            {{"--lna-state", "256"}, "Expected an integer between 0 and 255: 256"},
            {{"--lna-state", "1.5"}, "Expected an integer between 0 and 255: 1.5"},
            {{"--survey-max-decoders", "0"}, "--survey-max-decoders must be 1..255"},
            {{"--history-days", "0"}, "History retention must be 1..365 days"},
            {{"--history-days", "366"}, "History retention must be 1..365 days"},
            {{"--history-days", "2.5"}, "History retention must be 1..365 days"},
            {{"--history-days", "week"}, "Invalid number: week"},
            {{"--modes", "FT8,ft8"}, "Duplicate digital mode: ft8"},
            {{"--modes", "FT8,"}, digital},
            {{"--band-modes", "40:cw"}, digital + "CW"},
            {{"--band-modes", "40:FT8,40:FT4"}, "--band-modes lists a band twice: 40"},
            {{"--band-modes", "20:FT8+FT8"}, "--band-modes lists a mode twice on 20: FT8"},
            {{"--band-modes", "40"}, "--band-modes entries are BAND:MODE+MODE (a band with no mode is BAND:): 40"},
            {{"--band-modes", "11:FT8"},
             "Unsupported band: 11; choose 160,80,60,40,30,20,17,15,12,10,6,2 (optional m suffix) or 70cm"},
            {{"--band-centres", "70cm=435.0M"}, "--band-centres entries look like 70cm:435.0M"},
            {{"--signal-journal", ""}, "Signal journal path cannot be empty; use off to disable it"},
            {{"--survey-journal", ""}, "Survey journal path cannot be empty; use off to disable it"},
            {{"--wefax-images", ""}, "WEFAX image directory cannot be empty"},
            {{"--mode", "Decoder"}, "--mode must be audio, decoder, hybrid or receivers"},
            {{"--modulation", "fm"}, "Modulation must be USB, LSB, or AM"},
            {{"--direct-sampling", "x"}, "Direct sampling must be auto, off, i, q, or q-check"},
            {{"--help", "--nope"}, "Unknown option: --nope"},
            {{"--nope", "--help"}, "Unknown option: --nope"},
            {{"-f", "7M", "--rx888-return-wait"}, "Missing value for --rx888-return-wait"},
            {{"--dx-clusters", "host"},
             "Invalid --dx-clusters: cannot read DX cluster \"host\"; expected host:port, for example "
             "dxc.k0xm.net:7300"},
            {{"--survey-bandwidth", "47999"}, "--survey-bandwidth must be 48k..64M Hz"},
            {{"--survey-bandwidth", "65M"}, "--survey-bandwidth must be 48k..64M Hz"},
            {{"--survey-min-snr", "61"}, "--survey-min-snr must be 0..60 dB"},
            {{"--decoders", "0"}, "--decoders must be 1..96"},
            {{"--workers", "0"}, "--workers must be 1..32"},
            {{"--buffer-seconds", "0.4"}, "--buffer-seconds must be 0.5..30"},
            {{"--spot", "yes"}, "--spot must be on or off"},
            {{"--share", "1"}, "--share must be on or off"},
            {{"--agc", "ON"}, "--agc must be on or off"},
            {{"--gpu", "cuda"},
             "--gpu must be auto (the receive engine on an NVIDIA GPU when one answers) or off (the CPU)"},
            {{"--rx888-recovery", "601"}, "--rx888-recovery must be 0..600 seconds"},
            {{"--rx888-return-wait", "31"}, "--rx888-return-wait must be 0..30 seconds"},
            {{"--rx888-bias-t", "x"}, "--rx888-bias-t must be on or off"},
            {{"--rx888-reference", "x"}, "--rx888-reference must be on or off"},
            {{"--bias-t", "x"}, "--bias-t must be on or off"},
            {{"--rf-notch", "x"}, "--rf-notch must be on or off"},
            {{"--mw-notch", "x"}, "--mw-notch must be on or off"},
            {{"--rtl-bias-t", "x"}, "--rtl-bias-t must be on or off"},
            {{"--rtl-device", "0"},
             "Select an RTL-SDR dongle with --serial ID (from --list-devices), or select it on an external server: "
             "rtl_tcp -d INDEX_OR_SERIAL with --rtl-host/--rtl-port here"},
            {{"--rtl-port", "0"}, "RTL TCP port must be an integer between 1 and 65535"},
            {{"--rtl-port", "65536"}, "RTL TCP port must be an integer between 1 and 65535"},
            {{"--bind-usb-receivers", "-f", "7M"}, "--bind-usb-receivers must be the only option"},
            {{"--known-modes", "psk63"},
             "--known-modes takes all, none or a comma list of cw, psk31, rtty, olivia, vorq, sstv, wefax, msk144"},
            {{"--audio-channel", "id=a"}, "Audio channel frequency is required"},
            {{"--analysis-channel", "frequency=7M"},
             "Analysis channel ID must be 1..32 letters, digits, underscores or hyphens"},
        });
}

// A value option's help line and its refusal of a value below its range say one range.
TEST_F(Parser, AValueOptionsHelpLineAndRefusalShareItsRange) {
    // Walks the option table itself, so a new entry is covered without a change here.
    for (const ValueOption& v : value_options()) {
        const std::string range = range_text(v);
        const auto [option, help] = value_help_line(v);
        // The line break, two spaces and closing space pin the whole option name at the start of a
        // help line. A longer option that begins with the same letters does not match.
        EXPECT_NE(usage().find("\n  " + option + " "), std::string::npos) << option;
        EXPECT_NE(help.find(range), std::string::npos) << help;
        std::ostringstream below;
        // One below the lowest accepted value: a low of 48000 gives 47999. Stream output prints
        // whole numbers without trailing zeros, so the parser gets them as a user would type them.
        below << v.low - 1;
        const std::string refusal = error_of({v.name, below.str()});
        // Only the phrase with the range is searched for, so the option's name before it and any
        // words after it are free to differ.
        EXPECT_NE(refusal.find(" must be " + range), std::string::npos) << refusal;
    }
}

TEST_F(Parser, ValuesAndLaterOptionsWin) {
    // --duration appears twice here to show that the second value, 20, replaces the first.
    auto o = parse({"-f", "14.074m", "--sample-rate", "2.048M", "--history-days", "300", "--modulation", "lsb",
                    "--direct-sampling", "auto", "--dx-clusters", "off",
                    "--history-db", "off", "--duration", "10", "--duration", "20"});
    // A small m multiplies by a million just like a capital M, so 14.074m is 14074000 Hz.
    EXPECT_EQ(14074000, o.frequency);
    EXPECT_EQ(2048000, o.sample_rate);
    EXPECT_EQ(300, o.history_days);
    EXPECT_EQ(Modulation::LSB, o.modulation);
    // The choice is held as a number: auto is 0 here and the Q input below is 2.
    EXPECT_EQ(0, o.direct_sampling);
    EXPECT_EQ("off", o.dx_clusters);
    EXPECT_EQ(20, o.duration);
    EXPECT_EQ(default_state_file("signal-events.jsonl"), o.survey_journal);
    // The survey and signal journals share one default file, so their events go to the same path
    // unless an option separates them.
    EXPECT_EQ(default_state_file("signal-events.jsonl"), o.signal_journal);
    // Typing "off" stores an empty path, which stands for disabled. An empty path typed by the
    // user is refused instead, so the two cannot be confused.
    EXPECT_EQ("", parse(with(decoder, {"--signal-journal", "off"})).signal_journal);
    EXPECT_EQ(default_state_file("ALL.TXT"), o.all_txt);
    EXPECT_EQ(default_pid_file(), o.pid_file);
    EXPECT_EQ(default_state_file("morlith.log"), o.log_file);
    EXPECT_EQ(default_state_file("wefax"), o.wefax_images);

    o = parse({"-f", "7M", "--direct-sampling", "q-check", "--backend", "rtl-sdr"});
    EXPECT_EQ(2, o.direct_sampling);
    // "q-check" sets two fields: the Q input as the mode, and a separate flag for the check.
    EXPECT_TRUE(o.direct_sampling_check);
    EXPECT_EQ(1024000, o.sample_rate);

    // Entries of a repeated --band-centres add up by band, so 70cm survives the second option.
    // Within one band the later entry wins, so 2 ends at 146M.
    o = parse({"--band-modes", "80:,40m:FT8+FT4", "--band-centres", "70cm:435.0M", "--band-centres", "2:145M,2:146M",
               "--mode", "decoder", "--bands", "40,80"});
    EXPECT_TRUE(o.band_modes_given);
    // "80:" keeps the band in the map with an empty list, which differs from a band that was not
    // mentioned at all.
    EXPECT_TRUE(o.band_modes.at("80").empty());
    // The optional m suffix is dropped, so "40m" is stored under the key "40".
    EXPECT_EQ((std::vector<DigitalMode>{DigitalMode::FT8, DigitalMode::FT4}), o.band_modes.at("40"));
    EXPECT_EQ(435000000, o.band_centres.at("70cm"));
    EXPECT_EQ(146000000, o.band_centres.at("2"));
    // Band 40 brings FT8 and FT4 and band 80 brings nothing, which makes two channels.
    EXPECT_EQ(2u, o.decoder_channels.size());

    // On the command line a repeated ID replaces the earlier channel, so v ends at 14.2M, unlike
    // ADD on the control socket, which refuses it. The channel w is added and then taken out again
    // by its ID.
    o = parse({"--mode", "decoder", "--bands", "20", "--audio-channel", "id=v,frequency=14.1M",
               "--audio-channel", "id=v,frequency=14.2M", "--audio-channel", "id=w,frequency=14.3M",
               "--remove-audio-channel", "w"});
    ASSERT_EQ(1u, o.audio_channels.size());
    EXPECT_EQ(14200000, o.audio_channels[0].frequency);

    // --log-file without --daemon is normally refused. Here it passes, because --help returns
    // before the options are checked against one another.
    o = parse({"--help", "--log-file", "x"});
    EXPECT_TRUE(o.help);
    // --version returns early as well: decoder mode without bands or frequencies would otherwise
    // fail the channel count.
    o = parse({"--version", "--mode", "decoder"});
    EXPECT_TRUE(o.version);
    EXPECT_TRUE(o.decoder_channels.empty());
}

TEST_F(Parser, EachSwitchSetsItsOwnSetting) {
    auto o = parse(with(decoder, {"--stats", "--survey", "--known-channels-report", "--spot-dedup", "--share", "off",
                                  "--no-online-callsign-check", "--rf-notch", "on", "--mw-notch", "on", "--bias-t",
                                  "on", "--agc", "off"}));
    EXPECT_TRUE(o.stats);
    EXPECT_TRUE(o.survey);
    EXPECT_TRUE(o.known_channels_report);
    EXPECT_TRUE(o.spot_dedup);
    EXPECT_FALSE(o.share);
    EXPECT_FALSE(o.online_callsign_check);
    EXPECT_TRUE(o.rf_notch && o.mw_notch && o.bias_t);
    EXPECT_FALSE(o.agc);
    // Asking for the known-channels report does not switch the known channels on; they are
    // separate settings.
    EXPECT_FALSE(o.known_channels);

    // The later of --X and --no-X wins.
    o = parse(with(decoder, {"--stats", "--no-stats", "--survey", "--no-survey", "--online-callsign-check",
                             "--no-known-channels", "--known-channels"}));
    // The pairs are given in both orders, on then off and off then on, so the result depends on
    // position and not on one form being stronger.
    EXPECT_FALSE(o.stats);
    EXPECT_FALSE(o.survey);
    EXPECT_TRUE(o.online_callsign_check);
    EXPECT_TRUE(o.known_channels);

    o = parse(with(decoder, {"--backend", "rtl-sdr", "--rtl-bias-t", "on"}));
    EXPECT_TRUE(o.rtl_bias_t);
    o = parse(with(decoder, {"--backend", "rx888", "--rx888-bias-t", "on", "--rx888-reference", "on"}));
    EXPECT_TRUE(o.rx888_bias_t && o.rx888_reference);

    // A decoder-mode switch given in the audio mode is refused; its --no- form is not.
    EXPECT_EQ(error_of({"-f", "14M", "--survey"}), "Decoder options require --mode decoder");
    EXPECT_EQ(error_of({"-f", "14M", "--pskreporter"}), "Decoder options require --mode decoder");
    // The --no- forms only restate a setting that is off in audio mode, so a caller may pass them
    // in either mode.
    EXPECT_FALSE(parse({"-f", "14M", "--no-survey", "--no-wsprnet", "--no-pskreporter"}).survey);
}

TEST_F(Parser, DecoderChannelsAndEarlyReturns) {
    // These refusals concern how channels are chosen and which actions may stand together. Where
    // both orders of a conflict could be typed, the message names the rule and not the option that
    // came first. An empty --modes is an accepted value in itself: it is refused only when nothing
    // else says what to decode.
    expect_errors(
        {
            {{"--mode", "decoder", "--bands", "20", "--frequencies", "14.074M"},
             "Choose --bands or --frequencies, not both"},
            {{"--list-frequencies", "--pid-file", "x"},
             "--list-frequencies cannot be combined with daemon control or --list-devices"},
            {{"--list-frequencies", "--list-devices"},
             "--list-frequencies cannot be combined with daemon control or --list-devices"},
            {{"--mode", "decoder", "--modes", "", "--frequencies", "14.074M"},
             "--frequencies needs a mode; --modes is empty"},
            {{"--mode", "decoder", "--modes", "", "--bands", "20"},
             "--modes is empty: give FT8, FT4, JS8 or WSPR, or add --known-channels to decode only on the known "
             "frequencies of these bands"},
            {{"--mode", "decoder", "--modes", "FT8,FT4", "--frequencies", "14074000,14080000"},
             "With multiple --modes, prefix each --frequencies entry: FT8:14.074M,FT4:14.080M; or use --bands"},
            {{"--mode", "decoder", "--modes", "FT8", "--frequencies", "FT4:14.080M"},
             "Frequency mode is not enabled by --modes: FT4:14.080M"},
            {{"--mode", "decoder", "--modes", "JS8", "--bands", "60"},
             "No preset for the selected modes on this band; use an explicit --frequencies entry: 60"},
            {{"--mode", "decoder", "--bands", "20,"}, "--bands contains an empty band"},
            {{"--pid-file", ""}, "Daemon PID path cannot be empty"},
            {{"--kill", "-f", "7M"},
             "--kill accepts only --pid-file and --config; do not include receiver options or --daemon"},
            {{"--kill", "--daemon"},
             "--kill accepts only --pid-file and --config; do not include receiver options or --daemon"},
        });

    // The space after "FT4:" is tolerated. The channels keep the order in which they were typed.
    auto o = parse({"--mode", "decoder", "--modes", "FT8,FT4", "--frequencies", "FT8:14.074M,FT4: 14.080M"});
    EXPECT_EQ((std::vector<DecoderChannel>{{14074000, DigitalMode::FT8}, {14080000, DigitalMode::FT4}}),
              o.decoder_channels);
    // JS8 has no preset on band 60, but FT8 has, so the missing pair is skipped. The same band
    // with JS8 alone is refused above, because no channel would be left.
    o = parse({"--mode", "decoder", "--modes", "FT8,JS8", "--bands", "60"});
    EXPECT_EQ((std::vector<DecoderChannel>{{5357000, DigitalMode::FT8}}), o.decoder_channels);
    // A prefix may name a mode by itself when --modes is not given. With --modes present, the
    // prefix must be one of the modes listed there.
    o = parse({"--mode", "decoder", "--frequencies", "WSPR:14.0956M"});
    EXPECT_EQ(DigitalMode::WSPR, o.decoder_channels.at(0).mode);
    // Stopping a daemon needs no frequency and no band, only the path of its PID file.
    o = parse({"--kill", "--pid-file", "/x/p"});
    EXPECT_TRUE(o.kill);
    EXPECT_EQ("/x/p", o.pid_file);
    o = parse({"--list-frequencies", "--modes", "WSPR"});
    EXPECT_TRUE(o.list_frequencies);
    // Known windows only: the bands become spans.
    o = parse({"--mode", "decoder", "--modes", "", "--bands", "20", "--known-channels"});
    // An empty --modes leaves no decoder channels, and the known windows of band 20 come in as
    // analysis channels instead.
    EXPECT_TRUE(o.decoder_channels.empty());
    EXPECT_FALSE(o.analysis_channels.empty());
}

TEST_F(Parser, DaemonBackendAndHardwareChecks) {
    const std::string rx888_sdrplay =
        "RX-888 uses native HF direct sampling; SDRplay gain/API/antenna settings and IQ replay do not apply";
    const std::string rtl_api = "RTL-SDR runs through rtl_tcp, not the SDRplay API: --api-library does not apply";
    // A valid RX-888 decoder line. The cases that extend it are refused for the added option and
    // not for a missing channel.
    const Args rx888 = {"--backend", "rx888", "--mode", "decoder", "--bands", "20"};
    // Rows about a limit use a value just past it, such as 7999 for an audio rate from 8000 or
    // 86401 for a duration up to 86400. The other options in a row matter too, since they get the
    // line past the earlier checks. In the AM row, a bandwidth of 16000 carries audio up to 8000
    // Hz, which equals half of the 16000 Hz audio rate, and the rule asks for less than half.
    expect_errors(
        {
            {{"-f", "7M", "--pid-file", "x"}, "--pid-file requires --daemon or --kill"},
            {{"-f", "7M", "--log-file", "x"}, "--log-file requires --daemon"},
            {{"--daemon", "--list-devices"}, "--daemon cannot be combined with --list-devices"},
            {{"--audio-command", "STATUS"}, "--audio-command requires --audio-control"},
            {{"--daemon", "--log-file", "", "-f", "7M"}, "Daemon log path cannot be empty"},
            {{"--backend", "airspy", "-f", "7M"}, "Backend must be sdrplay, rtl-sdr or rx888"},
            {{"--rx888-gain", "3", "-f", "7M"}, "RX-888 settings require live --backend rx888"},
            {with(rx888, {"--rx888-gain", "3", "--iq-file", "x"}), "RX-888 settings require live --backend rx888"},
            {with(rx888, {"--rx888-return-wait", "5"}), "--rx888-return-wait applies to --list-devices only"},
            {with(rx888, {"--iq-file", "x"}), rx888_sdrplay},
            {with(rx888, {"--antenna", "A"}), rx888_sdrplay},
            {with(rx888, {"--lna-state", "2"}), rx888_sdrplay},
            {with(rx888, {"--api-library", "x"}), rx888_sdrplay},
            {with(rx888, {"--agc", "on"}), "RX-888 uses manual gain; set --rx888-gain and --rx888-attenuation"},
            {with(rx888, {"--rx888-attenuation", "10.25"}), "RX-888 attenuation must be 0..31.5 dB in 0.5 dB steps"},
            {with(rx888, {"--rx888-attenuation", "32"}), "RX-888 attenuation must be 0..31.5 dB in 0.5 dB steps"},
            {with(rx888, {"--rx888-gain", "33"}),
             "RX-888 VGA gain range is -8..32 dB (applied hardware steps are approximate)"},
            {with(rx888, {"--rx888-rate", "quarter"}),
             "--rx888-rate must be full (128 MS/s ADC, 0-64 MHz) or half (64 MS/s ADC, 0-32 MHz)"},
            {with(rx888, {"--rx888-coverage", "some"}),
             "--rx888-coverage must be bands (sized to the selection) or all (0 Hz to 90% of Nyquist)"},
            {{"--rf-notch", "on", "--backend", "rtl-sdr", "-f", "7M"},
             "Hardware notch filters require local SDRplay receivers"},
            {with(rx888, {"--bias-t", "on"}),
             "--bias-t is the SDRplay bias tee; the RX-888 has --rx888-bias-t and an RTL-SDR --rtl-bias-t"},
            {{"--rtl-bias-t", "on", "-f", "7M"}, "--rtl-bias-t requires --backend rtl-sdr"},
            {{"--rtl-host", "h", "-f", "7M"},
             "--rtl-host/--rtl-port require the RTL-SDR TCP backend, without IQ replay"},
            {{"--backend", "rtl-sdr", "--rtl-port", "1", "--iq-file", "x", "-f", "7M"},
             "--rtl-host/--rtl-port require the RTL-SDR TCP backend, without IQ replay"},
            {{"--backend", "rtl-sdr", "--rtl-host", "", "-f", "7M"}, "RTL TCP host cannot be empty"},
            {{"--backend", "rtl-sdr", "--rtl-port", "1234", "--api-library", "x", "-f", "7M"}, rtl_api},
            {{"--backend", "rtl-sdr", "--rtl-port", "1234", "--serial", "S", "-f", "7M"},
             "--serial runs the bundled rtl_tcp for that dongle; --rtl-host/--rtl-port are for an external rtl_tcp "
             "server. Give one or the other"},
            {{"--backend", "rtl-sdr", "--api-library", "x", "-f", "7M"}, rtl_api},
            {{"--rtl-tcp-program", "x", "-f", "7M"}, "--rtl-tcp-program and --rtl-library require --backend rtl-sdr"},
            {{"--usb-mode", "bulk", "--backend", "rtl-sdr", "-f", "7M"}, "--usb-mode requires SDRplay hardware"},
            {{"--usb-mode", "bulk", "--iq-file", "x"}, "--usb-mode requires SDRplay hardware"},
            {{"--usb-mode", "fast", "-f", "7M"}, "USB mode must be bulk or isochronous"},
            {{"--sample-rate", "2M", "--iq-file", "x"},
             "--sample-rate controls hardware; decoder IQ replay uses --iq-rate and audio replay uses 64000 Hz"},
            {{"--sample-rate", "1999999", "-f", "7M"}, "SDRplay hardware sample rate must be 2M through 10M Hz"},
            {{"--backend", "rx888", "--rx888-rate", "half", "--sample-rate", "12M", "-f", "7M"},
             "RX-888 complex output rate must be the ADC clock divided by a power of two, up to 32M Hz (64M with "
             "--rx888-coverage all)"},
            {{"--backend", "rx888", "--sample-rate", "64M", "-f", "7M"},
             "RX-888 complex output rate must be the ADC clock divided by a power of two, up to 32M Hz (64M with "
             "--rx888-coverage all)"},
            {{"--backend", "rtl-sdr", "--sample-rate", "300001", "-f", "7M"},
             "RTL-SDR sample rate must be 225001..300000 or 900001..3200000 Hz"},
            {{"--backend", "rtl-sdr", "--sample-rate", "900000", "-f", "7M"},
             "RTL-SDR sample rate must be 225001..300000 or 900001..3200000 Hz"},
            {{"--audio-rate", "7999", "-f", "7M"}, "Audio rate must be 8000..192000 Hz"},
            {{"--rtl-gain", "61", "-f", "7M"}, "RTL gain must be between -10 and 60 dB"},
            {{"--backend", "rtl-sdr", "--ppm", "1.5", "-f", "7M"},
             "RTL-SDR requires integer PPM and does not support --antenna"},
            {{"--backend", "rtl-sdr", "--antenna", "A", "-f", "7M"},
             "RTL-SDR requires integer PPM and does not support --antenna"},
            {{}, "--frequency is required and must be between 1k and 2000M Hz"},
            {{"-f", "999"}, "--frequency is required and must be between 1k and 2000M Hz"},
            {{"-f", "7M", "-b", "199"}, "Bandwidth must be between 200 and 20000 Hz"},
            {{"-f", "7M", "-m", "AM", "-b", "16000", "--audio-rate", "16000"},
             "Receive audio bandwidth must be below half the audio sample rate"},
            {{"-f", "7M", "--audio-gain", "0"}, "Audio gain must be greater than 0 and at most 10000"},
            {{"-f", "7M", "--duration", "86401"}, "Duration must be between 0 and 86400 seconds (0 means unlimited)"},
            {{"-f", "7M", "--ppm", "1001"}, "PPM must be between -1000 and 1000"},
            {{"-f", "7M", "--gain-reduction", "19"}, "Gain reduction must be 20 through 59 dB"},
            {{"-f", "7M", "--sink", ""}, "Sink name cannot be empty"},
            {{"-f", "7M", "--antenna", "D"}, "Antenna must be A, B, C, or HiZ"},
            {{"--iq-file", "a", "--wav", "a"}, "IQ input and WAV output must be different files"},
            {{"--list-devices", "--wav", "x"}, "--list-devices cannot be combined with IQ replay or WAV output"},
        });

    // Passing neighbours of the refusals above.
    EXPECT_NO_THROW(parse({"--backend", "rx888", "--rx888-rate", "half", "--sample-rate", "16M", "-f", "7M"}));
    // 300000 ends the lower RTL-SDR range and 900001 starts the upper one. The refused values
    // above, 300001 and 900000, are the two ends of the gap between them.
    EXPECT_NO_THROW(parse({"--backend", "rtl-sdr", "--sample-rate", "300000", "-f", "7M"}));
    EXPECT_NO_THROW(parse({"--backend", "rtl-sdr", "--sample-rate", "900001", "-f", "7M"}));
    // 31.5 is the top of the attenuation range and a whole number of 0.5 dB steps, unlike the
    // refused 10.25.
    auto o = parse(with(rx888, {"--rx888-attenuation", "31.5"}));
    EXPECT_FALSE(o.agc);  // the default AGC is switched off silently
    o = parse({"-f", "7M", "-m", "AM", "--audio-rate", "8000"});
    // AM takes 6000 Hz when no bandwidth is given. Its audio reaches half of that, 3000 Hz, which
    // stays below the 4000 Hz limit of an 8000 Hz audio rate.
    EXPECT_EQ(6000, o.bandwidth);
    // A control command only talks to a running receiver, so the parser returns before it looks at
    // the backend, and even a name it does not know passes.
    o = parse({"--audio-command", "STATUS", "--audio-control", "/tmp/x.sock", "--backend", "nonsense"});
    EXPECT_EQ("STATUS", o.audio_command);
    o = parse({"--list-devices", "--backend", "rx888", "--rx888-return-wait", "5"});
    // The same option is refused for a run with this backend; it is accepted here because the line
    // lists devices.
    EXPECT_EQ(5, o.rx888_return_wait);
    o = parse({"--iq-file", "x"});  // audio replay needs no frequency
    // The 64000 Hz of an audio replay is not stored in this field, which keeps its ordinary
    // default.
    EXPECT_EQ(2048000, o.sample_rate);
}

TEST_F(Parser, WidebandChecks) {
    // Builds 97 channels 1 kHz apart, one more than the limit. They span only 96 kHz, so the count
    // is what gets them refused and not the capture width.
    Args ninety_seven = {"--mode", "decoder", "--frequencies"};
    std::string list;
    for (int i = 0; i < 97; ++i) list.append(i ? "," : "").append(std::to_string(14000000 + 1000 * i));
    ninety_seven.push_back(list);
    const std::string count_message =
        "Specify 1..96 decoder channels with --frequencies or --bands (each band/mode pair counts)";
    const std::string workers = "Workers must be 1..32, decode depth 1..3 and decoder timeout >0..60 seconds";
    const std::string programs = "Selected decoder executable and ALL.TXT path cannot be empty";
    // A replay needs its start time as well as its file. Keeping both together lets the cases
    // below reach the later checks on rate and on publishing.
    const Args iq = {"--iq-file", "x", "--start-utc", "20240101_000000"};
    // Duplicates are found after the numbers are read, so 14.074M and 14074000 clash. 1999.999M is
    // refused although the dial itself is under 2000M, so the check looks further than the dial
    // value. Among the locators, "fs31" fails because field letters end at R, "fn31p" because five
    // characters is no valid length, and "fn31py" because subsquare letters end at X.
    expect_errors(
        {
            {{"--modes", "FT8", "-f", "7M"}, "Decoder options require --mode decoder"},
            {{"--center-frequency", "7M"}, "Decoder options require --mode decoder"},
            {with(decoder, {"-f", "7M"}),
             "Use --frequencies for decoder channels and --center-frequency for the receiver center"},
            {with(decoder, {"--wav", "x"}),
             "Decoder mode uses internal USB audio at 12000 Hz; --wav, --sink, --audio-rate and LSB/AM are "
             "audio-mode options"},
            {with(decoder, {"-m", "LSB"}),
             "Decoder mode uses internal USB audio at 12000 Hz; --wav, --sink, --audio-rate and LSB/AM are "
             "audio-mode options"},
            {with(decoder, {"-b", "999"}), "Decoder channel bandwidth must be 1000..5000 Hz"},
            {with(decoder, {"-b", "5001"}), "Decoder channel bandwidth must be 1000..5000 Hz"},
            {{"--mode", "decoder"}, count_message},
            {{"--mode", "hybrid", "--modes", "FT8"}, count_message},
            {ninety_seven, count_message},
            {with(decoder, {"--decoders", "2"}),
             "--decoders must match the number of selected band/mode or frequency/mode channels"},
            {with(decoder, {"--spot", "off", "--decoders", "1"}),
             "--decoders must match the number of selected band/mode or frequency/mode channels"},
            {with(decoder, {"--decode-depth", "4"}), workers},
            {with(decoder, {"--workers", "33"}), workers},
            {with(decoder, {"--decoder-timeout", "0"}), workers},
            {with(decoder, {"--decoder-timeout", "60.5"}), workers},
            {with(decoder, {"--wspr-timeout", "111"}), "WSPR timeout must be >0..110 seconds"},
            {with(decoder, {"--all-txt", ""}), programs},
            {with(decoder, {"--decoder", ""}), programs},
            {{"--mode", "decoder", "--bands", "20", "--modes", "WSPR", "--wspr-decoder", ""}, programs},
            {{"--mode", "decoder", "--bands", "20", "--modes", "JS8-SLOW", "--js8-decoder", ""}, programs},
            {with(decoder, {"--callsign", "k1"}), "Invalid --callsign; use your receiving station's callsign"},
            {with(decoder, {"--grid", "fs31"}), "Invalid --grid; use a 4, 6 or 8 character Maidenhead locator"},
            {with(decoder, {"--grid", "fn31p"}), "Invalid --grid; use a 4, 6 or 8 character Maidenhead locator"},
            {with(decoder, {"--grid", "fn31py"}), "Invalid --grid; use a 4, 6 or 8 character Maidenhead locator"},
            {with(decoder, {"--wsprnet", "--callsign", "K1ABC"}), "--wsprnet requires --callsign and --grid"},
            {with(with(decoder, iq), {"--wsprnet", "--callsign", "K1ABC", "--grid", "FN31"}),
             "--wsprnet requires live reception; IQ replay is not published"},
            {with(decoder, {"--pskreporter", "--grid", "FN31"}), "--pskreporter requires --callsign and --grid"},
            {with(with(decoder, iq), {"--pskreporter", "--callsign", "K1ABC", "--grid", "FN31"}),
             "--pskreporter requires live reception; IQ replay is not published"},
            {{"--mode", "decoder", "--frequencies", "500"}, "Decoder frequencies must be between 1k and 2000M Hz"},
            {{"--mode", "decoder", "--frequencies", "1999.999M"},
             "Decoder frequencies must be between 1k and 2000M Hz"},
            {{"--mode", "decoder", "--frequencies", "14.074M,14074000"}, "Duplicate decoder frequency/mode"},
            {with(decoder, {"--iq-file", "x"}), "Decoder IQ replay requires --start-utc YYYYMMDD_HHMMSS"},
            {with(with(decoder, iq), {"--iq-rate", "63999"}), "Decoder IQ replay rate must be 64000..10M Hz"},
            {with(with(decoder, iq), {"--iq-rate", "10000001"}), "Decoder IQ replay rate must be 64000..10M Hz"},
            {with(decoder, {"--start-utc", "20240101_000000"}), "--start-utc and --iq-rate require --iq-file"},
            {with(decoder, {"--iq-rate", "64000"}), "--start-utc and --iq-rate require --iq-file"},
            {{"--mode", "receivers"}, "Audio receiver mode needs --center-frequency or audio channels"},
            {{"--mode", "receivers", "--bands", "20", "--audio-channel", "id=a,frequency=14.1M"},
             "Audio receiver mode does not take FTx channels"},
            {with(decoder, {"--audio-channel", "id=a,frequency=7.1M"}),
             "Audio passband is outside the running capture; receiver restart required"},
            {with(decoder, {"--analysis-channel", "id=a,frequency=7.1M"}),
             "Analysis passband is outside the running capture; receiver restart required"},
            {{"-f", "7M", "--audio-channel", "id=a,frequency=7.1M"},
             "Audio channels need decoder, hybrid or receivers mode"},
            {{"-f", "7M", "--analysis-channel", "id=a,frequency=7.1M"},
             "Analysis channels need decoder, hybrid or receivers mode"},
        });

    // Seventeen channels that alternate between analysis, on even numbers, and audio, on odd ones:
    // nine and eight. Neither kind passes 16 alone, so the refusal shows that they are counted
    // together. They run from 14000000 to 14080000, close enough to the given centre to fit.
    Args seventeen = {"--mode", "receivers", "--center-frequency", "14.1M"};
    for (int i = 0; i < 17; ++i) {
        seventeen.push_back(i % 2 ? "--audio-channel" : "--analysis-channel");
        seventeen.push_back("id=c" + std::to_string(i) + ",frequency=" + std::to_string(14000000 + 5000 * i));
    }
    EXPECT_EQ("At most 16 audio and analysis channels per SDR", error_of(seventeen));
    // A channel takes two entries, the option and its value, so removing two leaves sixteen whole
    // channels.
    seventeen.resize(seventeen.size() - 2);
    EXPECT_NO_THROW(parse(seventeen));

    // Cutting the list at its last comma drops one frequency and leaves exactly 96.
    ninety_seven.back() = list.substr(0, list.rfind(','));
    auto o = parse(ninety_seven);
    // --decoders was not given, so the field takes the number of channels.
    EXPECT_EQ(96, o.decoders);

    // The three accepted lengths are 4, 6 and 8 characters. "fr31" uses R, the last valid field
    // letter, as the neighbour of the refused "fs31".
    for (const char* grid : {"fn31pr", "fn31", "fr31", "fn31pr00"}) EXPECT_NO_THROW(parse(with(decoder, {"--grid", grid}))) << grid;
    o = parse(with(decoder, {"--grid", "fn31pr", "--callsign", "k1abc/p", "--pskreporter", "--wsprnet"}));
    // The locator and callsign are stored in capitals, whatever case was typed.
    EXPECT_EQ("FN31PR", o.grid);
    EXPECT_EQ("K1ABC/P", o.callsign);
    EXPECT_EQ(12000, o.audio_rate);
    // Decoder channels get 4000 Hz when no bandwidth is given, and 12000 Hz audio. The centre
    // frequencies in the planning test below build on that 4000.
    EXPECT_EQ(4000, o.bandwidth);
    EXPECT_EQ(1, o.decoders);
}

TEST_F(Parser, WorkerDefaults) {
    // The results here fit one rule: the smaller of the first number and half the second, rounded
    // down, then held within 1..32. So 20 and 16 give 8, 3 and 16 give 3, and 40 and 80 give 40,
    // cut to 32. A zero on either side still gives one worker.
    EXPECT_EQ(8, default_workers(20, 16));
    EXPECT_EQ(1, default_workers(20, 2));
    EXPECT_EQ(1, default_workers(20, 3));
    EXPECT_EQ(32, default_workers(40, 80));
    EXPECT_EQ(3, default_workers(3, 16));
    EXPECT_EQ(1, default_workers(0, 16));
    EXPECT_EQ(1, default_workers(5, 0));
    // Receivers mode has no decoder channels, so it runs with one worker even when more are asked
    // for.
    EXPECT_EQ(1, parse({"--mode", "receivers", "--center-frequency", "14.1M", "--workers", "4"}).workers);
    // An explicit count is kept although there is only one channel, for which the default would be
    // a single worker.
    EXPECT_EQ(5, parse(with(decoder, {"--workers", "5"})).workers);
}

TEST_F(Parser, CapturePlanningWorkedExamples) {
    auto o = parse({"--mode", "decoder", "--bands", "20,40"});
    EXPECT_EQ((std::vector<DecoderChannel>{{14074000, DigitalMode::FT8}, {7074000, DigitalMode::FT8}}),
              o.decoder_channels);
    // The centre is the middle between the lowest dial and the top of the highest channel, plus
    // 8000 Hz. With 7074000 and 14074000 + 4000 the middle is 10576000, which gives 10584000.
    EXPECT_EQ(10584000, o.frequency);
    EXPECT_EQ(10000000, o.sample_rate);
    // The usable width is smaller than the sample rate: 8 MHz of the 10 MHz. The selection spans
    // 7004000 Hz and fits within it.
    EXPECT_EQ(8000000, o.capture_width);

    o = parse({"--mode", "decoder", "--bands", "2"});
    // This is a preset centre for the band, well away from the one that the decoder channel alone
    // would give.
    EXPECT_EQ(146000000, o.frequency);
    // A band's own centre is tried before the preset centre.
    o = parse({"--mode", "decoder", "--bands", "2", "--band-centres", "2:145M"});
    EXPECT_EQ(145000000, o.frequency);
    // An audio channel keeps the derived centre.
    o = parse({"--mode", "decoder", "--bands", "2", "--audio-channel", "id=a,frequency=144.2M"});
    // The figure follows from the decoder channel alone: 144174000 to 144178000 has its middle at
    // 144176000, and 8000 is added. The audio channel at 144.2M does not shift it, but its
    // presence keeps the preset centre from being used.
    EXPECT_EQ(144184000, o.frequency);

    EXPECT_EQ("Decoder channels do not fit the usable capture bandwidth; increase --sample-rate, change "
              "--center-frequency, or use closer frequencies",
              error_of({"--mode", "decoder", "--bands", "160,70cm"}));
    // The type is checked beside the text, so code that catches CaptureFitError can tell a
    // selection that is too wide from a plain mistake in the options.
    EXPECT_TRUE(fit_error({"--mode", "decoder", "--bands", "160,70cm"}));
    // With spotting off there are no decoder channels, so the message speaks of bands. It must
    // still be the same exception type.
    EXPECT_EQ("The bands do not fit the usable capture bandwidth; increase --sample-rate, change "
              "--center-frequency, or tick closer bands",
              error_of({"--mode", "decoder", "--bands", "160,70cm", "--spot", "off"}));
    EXPECT_TRUE(fit_error({"--mode", "decoder", "--bands", "160,70cm", "--spot", "off"}));
    EXPECT_EQ("RX-888 cannot fit this selection in one capture: at the full ADC rate it covers 0-64 MHz, and at most "
              "28.8 MHz of it at once",
              error_of({"--mode", "decoder", "--bands", "160,70cm", "--backend", "rx888"}));
    EXPECT_TRUE(fit_error({"--mode", "decoder", "--bands", "160,70cm", "--backend", "rx888"}));
    // Band 6 lies near 50 MHz, above the 32 MHz that the half rate covers, so no choice of centre
    // could help.
    EXPECT_EQ("RX-888 cannot fit this selection in one capture: at the half ADC rate it covers 0-32 MHz, and at most "
              "28.8 MHz of it at once",
              error_of({"--mode", "decoder", "--bands", "160,6", "--backend", "rx888", "--rx888-rate", "half"}));
    // At the half rate Nyquist is 32 MHz and full coverage takes 90% of it, 28.8 MHz, so 50.313M
    // is out of reach.
    EXPECT_EQ("RX-888 coverage \"all\" reaches 28.8 MHz; this selection goes higher",
              error_of({"--mode", "decoder", "--frequencies", "50.313M", "--backend", "rx888", "--rx888-rate",
                        "half", "--rx888-coverage", "all"}));
    EXPECT_TRUE(fit_error({"--mode", "decoder", "--frequencies", "50.313M", "--backend", "rx888", "--rx888-rate",
                           "half", "--rx888-coverage", "all"}));

    // Without spotting the band still has to give a capture, so a centre is derived although the
    // channel list is empty and the decoder count is zero.
    o = parse({"--mode", "decoder", "--bands", "20", "--spot", "off"});
    EXPECT_TRUE(o.decoder_channels.empty());
    EXPECT_EQ(0, o.decoders);
    EXPECT_EQ(14094300, o.frequency);

    o = parse({"--mode", "decoder", "--bands", "20,40", "--backend", "rx888"});
    EXPECT_EQ(8000000, o.sample_rate);
    // On this backend the centre is the plain middle of 7074000 and 14078000, without the 8000 Hz
    // that the default backend adds.
    EXPECT_EQ(10576000, o.frequency);
    EXPECT_EQ(8000000, o.capture_width);
    o = parse({"--mode", "decoder", "--bands", "20", "--backend", "rx888", "--rx888-coverage", "all"});
    EXPECT_EQ(64000000, o.sample_rate);
    // Full coverage runs from 0 to 90% of the 64 MHz Nyquist limit, 57.6 MHz, and its middle is
    // 28.8 MHz whatever band was chosen.
    EXPECT_EQ(28800000, o.frequency);
    o = parse({"--mode", "decoder", "--bands", "20", "--backend", "rx888", "--center-frequency", "20M"});
    EXPECT_EQ(20000000, o.frequency);
    // From a centre of 20M the channel at 14074000 is 5926000 Hz away. A rate of 8M reaches only 4
    // MHz to each side, so the next step, 16M, is taken.
    EXPECT_EQ(16000000, o.sample_rate);

    o = parse(with(decoder, {"--iq-file", "x", "--start-utc", "20240101_000000", "--iq-rate", "10000000"}));
    // For a replay the whole recorded rate counts as the capture width, where live SDRplay
    // hardware at the same rate gave 8000000 above.
    EXPECT_EQ(10000000, o.capture_width);
    o = parse({"--mode", "decoder", "--bands", "20", "--sample-rate", "2M"});
    // At 2M the usable width is again less than the rate.
    EXPECT_EQ(1536000, o.capture_width);
    o = parse({"--mode", "decoder", "--bands", "20", "--backend", "rtl-sdr"});
    EXPECT_EQ(2400000, o.capture_width);

    o = parse({"--mode", "receivers", "--audio-channel", "id=a,frequency=14.1M",
               "--analysis-channel", "id=b,frequency=14.2M"});
    // The lowest dial is 14100000 and the highest channel ends 3000 Hz above 14200000. The middle
    // is 14151500, and with the 8000 Hz offset the centre is 14159500. Audio and analysis channels
    // both count here, since there are no decoder channels to plan around.
    EXPECT_EQ((14100000 + 14203000) / 2.0 + 8000, o.frequency);
    EXPECT_TRUE(o.receivers_mode);
    EXPECT_EQ(1, o.workers);
}

TEST_F(Parser, KnownWindowsJoinTheAnalysisChannels) {
    // The user's channel takes the ID psk20, which a known window of this band also uses, and
    // turns its report off. That makes it possible to see below which of the two was kept.
    auto o = parse({"--mode", "decoder", "--bands", "20", "--known-channels", "--analysis-channel",
                    "id=psk20,frequency=14.0695M,bandwidth=4200,report=off"});
    ASSERT_FALSE(o.analysis_channels.empty());
    EXPECT_EQ("psk20", o.analysis_channels[0].id);
    EXPECT_FALSE(o.analysis_channels[0].selection.report);  // the user's own channel stays
    int psk20 = 0;
    // Starts as false, so the test also fails when there is no vorq20 window at all.
    bool vorq_reports = false;
    for (const auto& c : o.analysis_channels) {
        // Adds one for a match and nothing otherwise. The total must be 1: the known window with
        // the same ID is left out instead of being added beside the user's channel.
        psk20 += c.id == "psk20";
        if (c.id == "vorq20") vorq_reports = c.selection.report;
        if (c.id == "sstv20") {
            EXPECT_FALSE(c.selection.report);  // a picture window keeps its own report=off
        }
    }
    EXPECT_EQ(1, psk20);
    EXPECT_TRUE(vorq_reports);

    // Without spotting the known windows are off.
    o = parse({"--mode", "decoder", "--bands", "20", "--known-channels", "--spot", "off"});
    // The flag itself is cleared although --known-channels was given, so later code that reads it
    // agrees with the empty channel list.
    EXPECT_FALSE(o.known_channels);
    EXPECT_TRUE(o.analysis_channels.empty());
}
