#include "engine/core/backend_type.hpp"

#include "engine/core/capture_fit_error.hpp"

namespace {

// The RX-888's ADC runs at 128 MHz (64 MHz at the half rate); its widest output is half the
// clock, and a capture sized to selected bands runs at 32 MHz at most.
constexpr double rx888_clock = 128000000.0;
constexpr double rx888_bands_rate = 32000000.0;

constexpr BackendTraits rows[] = {
    {BackendType::sdrplay, "sdrplay", "SDRplay", 8000000.0, usable_width(8000000.0), 0, 8000000.0},
    {BackendType::rx888, "rx888", "RX-888 MKII", rx888_clock / 2, usable_width(rx888_bands_rate),
     usable_width(rx888_clock / 2), 0},
    {BackendType::rtl_sdr, "rtl-sdr", "RTL-SDR", 3200000.0, usable_width(3200000.0), 0, 2000000.0},
};

}  // namespace

const BackendTraits& traits(BackendType type) {
    for (const auto& row : rows)
        if (row.type == type) return row;
    return rows[0];
}

std::string_view backend_name(BackendType type) {
    return traits(type).name;
}

std::optional<BackendType> parse_backend(std::string_view name) {
    for (const auto& row : rows)
        if (row.name == name) return row.type;
    return std::nullopt;
}

bool names_backend(std::string_view name, BackendType type) {
    return traits(type).name == name;
}
