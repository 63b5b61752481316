#pragma once
// The Cypress FX3 boot image (SDDC_FX3.img) and its upload, independent of the USB
// route: the caller gives the function that writes one chunk to the boot loader.
// Failures are Rx888Problem with the kinds "firmware-missing", "firmware-damaged" and
// "upload-failed".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Fx3Section {
    std::uint32_t address = 0;
    std::uint64_t offset = 0;  // of its data in the file
    std::uint64_t length = 0;  // bytes
};

struct Fx3Image {
    std::string path;
    std::vector<unsigned char> bytes;
    std::vector<Fx3Section> sections;
    std::uint32_t entry = 0;
    bool has_checksum = false;
};

// Reads and checks the image; nothing is sent.
Fx3Image read_fx3_image(const std::string& path);

// Writes `length` bytes at `address` (length 0: the start request); returns the bytes
// moved or a negative error code.
using Fx3Write = std::function<int(unsigned address, unsigned char* data, unsigned short length, unsigned timeout_ms)>;
using Fx3ErrorText = std::function<std::string(int)>;

// Checks the image, sends its sections in chunks of at most 2048 bytes, then the start
// request at the entry point.
void upload_fx3_image(const std::string& path, const Fx3Write& write, const Fx3ErrorText& error_text);

// The image to use when --rx888-firmware is not given; empty when none is installed.
std::string default_firmware();
