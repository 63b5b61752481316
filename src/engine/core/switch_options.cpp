#include "engine/core/switch_options.hpp"

const std::vector<SwitchOption>& switch_options() {
    using S = SwitchOption;
    static const std::vector<SwitchOption> table{
        {"--daemon", &Options::daemon, S::pair, S::nothing,
         "Run on in the background (under systemd: in the foreground, reporting ready)", nullptr},
        {"--stats", &Options::stats, S::pair, S::nothing, "Report sample flow, levels or decoder progress", nullptr},
        {"--survey", &Options::survey, S::pair, S::decoder_option,
         "Find, track and route every emitter in the capture (default off)", nullptr},
        {"--known-channels", &Options::known_channels, S::pair, S::decoder_option,
         "Decode the built-in known frequency windows the capture covers", "Do not (default)"},
        {"--known-channels-report", &Options::known_channels_report, S::pair, S::nothing,
         "Also report callsigns read in the known windows", "Do not (default)"},
        {"--spot", &Options::spot, S::on_off, S::nothing,
         "Decode and report spots (default on); off only serves listeners", nullptr},
        {"--share", &Options::share, S::on_off, S::nothing, "Let the web SDR share this receiver (default on)",
         nullptr},
        {"--online-callsign-check", &Options::online_callsign_check, S::pair, S::nothing,
         "Confirm callsigns with the DX cluster and PSK Reporter feeds (default)",
         "Use only the local callsign lists"},
        {"--wsprnet", &Options::wsprnet, S::pair, S::decoder_option,
         "Upload WSPR spots to WSPRnet (needs --callsign and --grid)", nullptr},
        {"--pskreporter", &Options::pskreporter, S::pair, S::decoder_option,
         "Report receptions to PSK Reporter (needs --callsign and --grid)", "Do not (default)"},
        {"--spot-dedup", &Options::spot_dedup, S::pair, S::nothing,
         "Claim each decode in the de-duplication database shared by the engines (default off)", nullptr},
        {"--agc", &Options::agc, S::on_off, S::agc, "Automatic RF gain (default on; the RX-888 has manual gain)",
         nullptr},
        {"--rx888-bias-t", &Options::rx888_bias_t, S::on_off, S::rx888_option, "RX-888 antenna-port bias tee",
         nullptr},
        {"--rx888-reference", &Options::rx888_reference, S::on_off, S::rx888_option,
         "Expect an external clock reference", nullptr},
        {"--rf-notch", &Options::rf_notch, S::on_off, S::nothing, "SDRplay MW/FM broadcast notch", nullptr},
        {"--bias-t", &Options::bias_t, S::on_off, S::nothing, "SDRplay antenna-port bias tee", nullptr},
        {"--mw-notch", &Options::mw_notch, S::on_off, S::nothing, "SDRplay RSPduo tuner-A Hi-Z MW notch", nullptr},
        {"--rtl-bias-t", &Options::rtl_bias_t, S::on_off, S::nothing, "RTL-SDR antenna-port bias tee", nullptr},
    };
    return table;
}

const SwitchOption* switch_option(const std::string& option) {
    for (const auto& s : switch_options()) {
        if (option == s.name) return &s;
        if (s.form == SwitchOption::pair && option.rfind("--no-", 0) == 0 && option.compare(5, std::string::npos, s.name + 2) == 0)
            return &s;
    }
    return nullptr;
}
