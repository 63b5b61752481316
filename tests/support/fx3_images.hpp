#pragma once
// Small FX3 boot images made here, in the format the boot loader takes: "CY", two
// control bytes, records of (length in words, address, data), an end record carrying the
// entry point, and an optional checksum word.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

struct Fx3Part {
    std::uint32_t address = 0;
    std::uint32_t bytes = 0;  // a multiple of 4
};

enum class Fx3Checksum { right, wrong, none };

inline void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline std::vector<unsigned char> fx3_image(const std::vector<Fx3Part>& parts, std::uint32_t entry,
                                            Fx3Checksum checksum = Fx3Checksum::right) {
    std::vector<unsigned char> out{'C', 'Y', 0x1C, 0xB0};
    std::uint32_t sum = 0;
    for (const auto& p : parts) {
        put32(out, p.bytes / 4);
        put32(out, p.address);
        for (std::uint32_t w = 0; w < p.bytes / 4; ++w) {
            std::uint32_t v = p.address * 2654435761u + w * 40503u;
            sum += v;
            put32(out, v);
        }
    }
    put32(out, 0);
    put32(out, entry);
    if (checksum != Fx3Checksum::none) put32(out, checksum == Fx3Checksum::right ? sum : sum + 1);
    return out;
}

inline std::string write_fx3_image(const std::filesystem::path& file, const std::vector<unsigned char>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return file.string();
}

}  // namespace testing_support
