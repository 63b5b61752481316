/*
 * Parses a boot image in memory, checks its structure and sum, and only then passes it chunk by
 * chunk to the write function the caller supplies, so a damaged file is refused before the first
 * write. The parsed image holds the raw bytes and a section table that points into them by offset;
 * the upload walks that table in file order and ends with the start request. A section write that
 * fails is thrown as Rx888Problem, while the outcome of the start request is only logged.
 */
#include "engine/radio/rx888/fx3_image.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/radio/rx888/rx888_problem.hpp"
#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/usb_log.hpp"

namespace {

constexpr std::uint64_t chunk_size = 2048;

// Little-endian, so the bytes 00 01 00 40 give 0x40000100. There is no bounds check: the caller
// must know that four bytes exist at `at`.
std::uint32_t word(const std::vector<unsigned char>& b, std::uint64_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

}  // namespace

Fx3Image read_fx3_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in)
        throw Rx888Problem("Morlith's RX-888 firmware file is missing (" + path +
                               "). Reinstall Morlith, then press Refresh receivers.",
                           "firmware-missing");
    Fx3Image image;
    image.path = path;
    image.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto damaged = [&](const char* reason) {
        return Rx888Problem("Morlith's RX-888 firmware file is damaged (" + path +
                                "). Reinstall Morlith, then press Refresh receivers." + reason,
                            "firmware-damaged");
    };
    const auto& b = image.bytes;
    const std::uint64_t size = b.size();
    if (size < 8 || b[0] != 'C' || b[1] != 'Y') throw damaged(" (no 'CY' signature)");
    std::uint32_t sum = 0;
    // Records start after four header bytes: a word count, an address, then the data. A count of 2
    // at d = 4 puts data in bytes 12 to 19 and the next record at 20.
    std::uint64_t d = 4;
    for (;;) {
        // All offsets in 64 bits: a crafted length cannot wrap past the end of the file.
        if (size < d + 8) throw damaged(" (truncated)");
        const std::uint64_t words = word(b, d);
        const std::uint32_t address = word(b, d + 4);
        // A count of zero ends the table, and its address field is then the entry point.
        if (words == 0) {
            image.entry = address;
            break;
        }
        const std::uint64_t length = 4 * words;
        if (size < d + 8 + length) throw damaged(" (truncated section)");
        // The sum wraps modulo 2^32 and covers section data only, not counts or addresses.
        for (std::uint64_t at = d + 8; at < d + 8 + length; at += 4) sum += word(b, at);
        image.sections.push_back({address, d + 8, length});
        d += 8 + length;
        if (size < d + 4) throw damaged(" (truncated)");
    }
    // d still marks the closing record, so a checksum would sit at d + 8. A file with fewer than
    // four bytes there is accepted as having none.
    if (size >= d + 12) {
        if (word(b, d + 8) != sum) throw damaged(" (checksum mismatch)");
        image.has_checksum = true;
    }
    return image;
}

void upload_fx3_image(const std::string& path, const Fx3Write& write, const Fx3ErrorText& error_text) {
    Fx3Image image = read_fx3_image(path);
    platform::usb_log::write("firmware " + path + ": " + std::to_string(image.bytes.size()) + " bytes, " +
                             std::to_string(image.sections.size()) + " sections, entry 0x" + hex(image.entry) +
                             (image.has_checksum ? ", checksum OK" : ", no checksum in the image"));
    std::uint64_t total = 0, sent = 0;
    for (const auto& s : image.sections) total += s.length;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& s : image.sections) {
        for (std::uint64_t offset = 0; offset < s.length; offset += chunk_size) {
            // A 5000-byte section goes out as 2048, 2048 and 904 bytes, at offsets 0, 2048 and
            // 4096 from its address.
            const auto length = static_cast<unsigned short>(std::min(chunk_size, s.length - offset));
            const auto address = static_cast<std::uint32_t>(s.address + offset);
            int rc = write(address, image.bytes.data() + s.offset + offset, length, 5000);
            // A short count is as fatal as a negative code, since the unit's memory would be left
            // with a gap.
            if (rc != length) {
                const std::string result = rc < 0 ? error_text(rc) : std::to_string(rc);
                platform::usb_log::write("firmware write at 0x" + hex(address) + " (" + std::to_string(length) +
                                         " bytes, " + std::to_string(sent) + "/" + std::to_string(total) +
                                         " sent) returned " + result);
                throw Rx888Problem("Loading the RX-888's firmware failed part-way (USB error " +
                                       (rc < 0 ? error_text(rc) : std::string("short write")) + "). " + replug_usb3,
                                   "upload-failed");
            }
            sent += length;
        }
    }
    // An error here does not throw, so a normal return does not prove that the unit started.
    int rc = write(image.entry, nullptr, 0, 2000);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    platform::usb_log::write("firmware: " + std::to_string(sent) + " bytes written in " + elapsed +
                             " s; start request returned " +
                             (rc >= 0 ? std::string("OK")
                                      : error_text(rc) + " (normal: the unit leaves the bus as it starts)"));
}

std::string default_firmware() {
    namespace fs = std::filesystem;
    // Order is preference: a file in the state folder wins over an installed one. If that folder
    // cannot be determined, only its candidate is dropped.
    std::vector<fs::path> candidates;
    try {
        candidates.push_back(platform::spotter_state_folder() / "firmware" / "SDDC_FX3.img");
    } catch (const std::exception&) {
    }
    const fs::path program = platform::program_directory();
    if (!program.empty()) {
        candidates.push_back(platform::installed::data(platform::spotter_package_name, "firmware") / "SDDC_FX3.img");
        candidates.push_back(program / "firmware" / "SDDC_FX3.img");
    }
    // The test is only that the file opens; its content is checked when it is read for upload.
    for (const auto& c : candidates)
        if (std::ifstream(c, std::ios::binary)) return c.string();
    return {};
}
