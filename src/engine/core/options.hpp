#pragma once
// The engine's one configuration record. The option parser creates it with these
// defaults, fills it from the configuration files and the command line, derives the
// decoder channels and the capture, and validates it; the engine treats it as read-only.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/known_channels.hpp"
#include "engine/core/modes.hpp"
#include "engine/core/audio_channel.hpp"

// DX cluster nodes of the online callsign check, tried in this order.
inline constexpr const char* default_dx_clusters = "dxc.k0xm.net:7300,dxc.nc7j.com:7373,dxc.ve7cc.net:23";

// The settings of one subsystem each; Options holds them all under their own names, and a
// subsystem (a receiver backend, the survey, the reporters) can be handed its group alone.

// Wideband survey
struct SurveySettings {
    bool survey = false;
    double survey_bandwidth = 1500000;
    std::int32_t survey_max_decoders = 16;
    double survey_min_snr = 6.0;
    std::string survey_journal;
};

// Reporting, the station and the graph history
struct ReportingSettings {
    bool pskreporter = false;
    bool wsprnet = false;
    bool spot_dedup = false;
    std::string history_db;
    std::int32_t history_days = 7;
    std::string callsign;
    std::string grid;
};

// RX-888 MKII
struct Rx888Settings {
    std::string rx888_library;
    std::string rx888_firmware;
    std::string rx888_rate = "full";
    std::string rx888_coverage = "bands";
    double rx888_recovery = 130.0;
    double rx888_return_wait = 0.0;
    double rx888_attenuation = 10.0;
    double rx888_gain = 0.0;
    bool rx888_bias_t = false;
    bool rx888_reference = false;
};

// SDRplay
struct SdrplaySettings {
    std::string usb_mode = "isochronous";
    std::int32_t gain_reduction = 50;
    std::int32_t lna_state = 0;
    bool rf_notch = false;
    bool mw_notch = false;
    bool bias_t = false;
    std::string antenna;
    std::string api_library;
};

// RTL-SDR through rtl_tcp
struct RtlSdrSettings {
    std::string rtl_host = "127.0.0.1";
    std::int32_t rtl_port = 1234;
    std::string rtl_tcp_program;
    std::string rtl_library;
    bool rtl_bias_t = false;
    std::int32_t direct_sampling = 0;
    bool direct_sampling_check = false;
    double rtl_gain = 25.0;
};

struct Options : SurveySettings, ReportingSettings, Rx888Settings, SdrplaySettings, RtlSdrSettings {
    // Channels, journals and window switches
    std::vector<AudioChannel> audio_channels;
    std::vector<AnalysisChannel> analysis_channels;
    std::string signal_journal;
    std::string wefax_images;
    bool known_channels = false;
    bool spot = true;
    bool share = true;
    sig::KnownSelection known_selection;
    bool known_channels_report = false;
    bool online_callsign_check = true;
    std::string dx_clusters = default_dx_clusters;

    // Control socket and run mode
    std::string audio_control;
    std::string audio_command;
    bool receivers_mode = false;
    bool wideband = false;         // decoder, hybrid or receivers; false: legacy audio

    // Decoder channels and decoders
    std::vector<DigitalMode> modes{DigitalMode::FT8};
    std::map<std::string, std::vector<DigitalMode>> band_modes;
    bool band_modes_given = false;
    std::vector<DecoderChannel> decoder_channels;
    std::int32_t decoders = 0;
    std::int32_t workers = 0;
    std::int32_t decode_depth = 2;
    double decoder_timeout = 12.0;
    double wspr_timeout = 60.0;
    double buffer_seconds = 8.0;
    std::string decoder = "jt9";
    std::string all_txt;
    std::string work_dir;
    std::string js8_decoder = "tovrek";
    std::string wspr_decoder = "wsprd";
    std::map<std::string, double> band_centres;
    std::string start_utc;
    std::int32_t iq_rate = 64000;
    double capture_width = 200000.0;

    // Receiver backend and receive engine
    std::string backend = "sdrplay";
    std::string gpu = "auto";

    // Sample rate and the tuned receiver
    std::int32_t sample_rate = 0;
    std::int32_t audio_rate = 48000;
    double frequency = 0.0;        // audio mode: dial or carrier; wideband: capture centre
    double bandwidth = 3000.0;
    Modulation modulation = Modulation::USB;
    double audio_gain = 10.0;
    double duration = 0.0;
    double ppm = 0.0;
    bool agc = true;

    // One-shot commands, daemon and files
    bool list_devices = false;
    bool list_frequencies = false;
    bool help = false;
    bool version = false;
    bool stats = false;
    bool daemon = false;
    bool kill = false;
    std::string pid_file = "morlith.pid";
    std::string log_file = "morlith.log";
    bool virtual_sink = true;
    std::string serial;
    std::string iq_file;
    std::string wav;
    std::string sink = "tellomar_rx";
};

// Creates the state folder (owner-only) when the run will write its default files there.
void prepare_default_paths(const Options& options);

// The program option of a mode's family: --js8-decoder, --wspr-decoder or --decoder.
const std::string& decoder_option(const Options& options, DigitalMode mode);
