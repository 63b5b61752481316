/*
 * Hands arbitrary bytes to the engine's readers of decoder lines, configuration, catalogs, control
 * requests, cluster and MQTT traffic, country data and files. The bytes become a string, go in
 * directly, or are written to a temporary file when the reader takes a path. Most results are
 * thrown away, because a run fails only by crashing, hanging or aborting. Where a reader may
 * refuse input by throwing, the exception is caught; elsewhere one that escapes ends the run. No
 * parsed data is carried from one call to the next.
 */
#include "fuzz/fuzz_entries.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "engine/callsign/callsign_check.hpp"
#include "engine/callsign/callsign_online.hpp"
#include "engine/callsign/cty.hpp"
#include "engine/core/analysis_channel.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/core/config_file.hpp"
#include "engine/live/control_server_commands.hpp"
#include "js8/tovrek/shell.hpp"
#include "engine/decode/all_txt.hpp"
#include "engine/decode/decode.hpp"
#include "engine/radio/catalog.hpp"

namespace fuzz {

namespace {

// The input as a file of this process, for readers that take a path.
std::string as_file(const char* name, const std::uint8_t* data, std::size_t size) {
    // The process id keeps parallel fuzzing processes from overwriting each other's input. The
    // stream closes on return, so the caller opens a complete file, and the caller also has to
    // delete it.
    const std::string path = "/tmp/morlith-fuzz-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// A refusal is an answer; only a crash or a hang is a fault.
template <typename F>
void answered(F&& f) {
    // Only std::exception counts as a refusal; anything else thrown still escapes.
    try {
        f();
    } catch (const std::exception&) {
    }
}

}  // namespace

void decoder_lines(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // 2025-01-01 12:00:00 UTC plus a whole number of 15-second periods.
    const double start = 1735732800.0 + 15.0 * (size > 0 ? data[0] % 8 : 0);
    static const DigitalMode modes[] = {DigitalMode::FT8,      DigitalMode::FT4,       DigitalMode::JS8,
                                        DigitalMode::JS8_FAST, DigitalMode::JS8_TURBO, DigitalMode::JS8_SLOW,
                                        DigitalMode::WSPR};
    std::size_t at = 0;
    // The bound includes the end of the text, so an empty input and the piece after a final
    // newline are each tried as an empty line. For "a\nb" the loop reads at 0 and 2, then stops at
    // 4.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        // Each line goes through each listed mode, so one input exercises all of these formats at
        // the same start time.
        for (DigitalMode mode : modes) {
            auto d = parse_decode(line, start, mode, 14095600.0);
            // What a reader accepts must be a message ALL.TXT can hold.
            if (d && d->message.find_first_of("\r\n") != std::string::npos) std::abort();
        }
        // The same line read back as the decode log's.
        (void)parse_all_txt_line(line);
        at = end + 1;
    }
}

void configuration(const std::uint8_t* data, std::size_t size) {
    // The name is built once per process and the file rewritten on each call. The inner block
    // closes it before it is read.
    static const std::string path = "/tmp/morlith-fuzz-config-" + std::to_string(::getpid()) + ".conf";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (bool profile : {false, true}) {
        // The try sits inside the loop, so a refusal without the profile keys does not skip the
        // reading with them.
        try {
            read_config(path, profile);
        } catch (const std::exception&) {
            // A refusal is an answer; only a crash or a hang is a fault.
        }
    }
    ::unlink(path.c_str());
}

void catalog(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    radios::Catalog catalog;
    radios::parse(text, "radios.conf", catalog);
    radios::rtl_usb(catalog, 0x0bda, 0x2838);
    // Cutting from position 0 cannot throw, even on an empty input; short texts simply give
    // shorter arguments.
    const std::string name = radios::rtl_name(catalog, text.substr(0, 64), text.substr(0, 16));
    radios::rtl_hf(catalog, name);
    std::uint16_t value = 0;
    radios::hex_id(text.substr(0, 8), value);
}

void control_request(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ControlTargets targets;
    auto echo = [](const std::string& request) { return "OK " + std::to_string(request.size()); };
    targets.radio = echo;
    targets.analyze = echo;
    targets.audio = echo;
    targets.spectrum = [] { return std::shared_ptr<SpectrumMonitor>(); };
    // The three readers are wrapped separately, so a refusal by one does not keep the others from
    // seeing the input.
    answered([&] { control_command(targets, text); });
    answered([&] { parse_audio_channel(text); });
    answered([&] { parse_analysis_channel(text); });
}

void cluster_lines(const std::uint8_t* data, std::size_t size) {
    callsign::ClusterSession session(callsign::cluster_login("N0CALL"));
    // In two pieces, as a socket may hand them over.
    const std::size_t half = size / 2;
    session.receive(reinterpret_cast<const char*>(data), half, 1000);
    session.receive(reinterpret_cast<const char*>(data) + half, size - half, 1001);
    session.idle(1100);
    session.take_spots();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        // When no newline is left, find returns the largest size value, and the minimum turns it
        // into the end of the text.
        std::size_t end = std::min(text.find('\n', at), text.size());
        callsign::parse_cluster_line(text.substr(at, end - at));
        at = end + 1;
    }
}

void mqtt(const std::uint8_t* data, std::size_t size) {
    callsign::MqttReader reader;
    reader.feed(reinterpret_cast<const char*>(data), size);
    // The loop ends when no complete packet is left or the reader has failed. The cap bounds the
    // work on one input.
    for (int n = 0; n < 100000 && !reader.failed(); ++n) {
        auto packet = reader.next();
        if (!packet) break;
        if (auto publish = callsign::mqtt_publish(*packet)) callsign::pskreporter_calls(publish->second);
    }
}

void cty(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto db = cty::Database::parse(text, &error, 0);
    if (!db) return;
    // Fixed calls with prefixes and suffixes query the parsed data even when the input itself
    // contains no usable call.
    for (const char* call : {"W1AW", "VE3/W1AW", "W1AW/7", "DL/K1ABC/P", "KH6/MM", "3D2AA/1"}) db->resolve(call);
    db->resolve(text.substr(0, 32));
}

void master_scp(const std::uint8_t* data, std::size_t size) {
    const std::string path = as_file("MASTER.SCP", data, size);
    callsign::parse_scp(path);
    ::unlink(path.c_str());
}

void tovrek_wav(const std::uint8_t* data, std::size_t size) {
    const std::string path = as_file("period.wav", data, size);
    // A JS8 normal period at 12 kHz, and a short one.
    for (std::size_t samples : {std::size_t{180000}, std::size_t{16}}) answered([&] { tovrek::read_period_wav(path, samples); });
    ::unlink(path.c_str());
}

}  // namespace fuzz
