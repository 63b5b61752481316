#include "fuzz/fuzz_entries.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "engine/core/config_file.hpp"
#include "engine/decode/decode.hpp"
#include "engine/radio/catalog.hpp"

namespace fuzz {

void decoder_lines(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // 2025-01-01 12:00:00 UTC plus a whole number of 15-second periods.
    const double start = 1735732800.0 + 15.0 * (size > 0 ? data[0] % 8 : 0);
    static const DigitalMode modes[] = {DigitalMode::FT8,      DigitalMode::FT4,       DigitalMode::JS8,
                                        DigitalMode::JS8_FAST, DigitalMode::JS8_TURBO, DigitalMode::JS8_SLOW,
                                        DigitalMode::WSPR};
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        for (DigitalMode mode : modes) {
            auto d = parse_decode(line, start, mode, 14095600.0);
            // What a reader accepts must be a message ALL.TXT can hold.
            if (d && d->message.find_first_of("\r\n") != std::string::npos) std::abort();
        }
        at = end + 1;
    }
}

void configuration(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/morlith-fuzz-config-" + std::to_string(::getpid()) + ".conf";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (bool profile : {false, true}) {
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
    const std::string name = radios::rtl_name(catalog, text.substr(0, 64), text.substr(0, 16));
    radios::rtl_hf(catalog, name);
    std::uint16_t value = 0;
    radios::hex_id(text.substr(0, 8), value);
}

}  // namespace fuzz
