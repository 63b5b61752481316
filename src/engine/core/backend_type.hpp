#pragma once
// The built-in receiver backends as a type, and one row of what the front ends need to know
// of each. A backend's name is read and written only where it crosses the program's edge
// (the command line, a profile, a device listing, a JSON receiver entry); inside, code
// compares types and asks the row. The engine's backends take their names from the rows,
// and a test holds each row against that backend's rules, so the limits the front ends plan
// with are the engine's.
#include <optional>
#include <string>
#include <string_view>

enum class BackendType { sdrplay, rx888, rtl_sdr };

struct BackendTraits {
    BackendType type;
    std::string_view name;          // the --backend value, a profile's and a JSON entry's "backend"
    std::string_view display_name;  // how the user reads it: "SDRplay", "RX-888 MKII", "RTL-SDR"
    double widest_capture;          // Hz of RF the widest capture carries
    double largest_span;   // Hz of selected bands one capture holds at most (its usable part)
    double coverage_span;  // Hz from 0 Hz up one whole-coverage capture holds; 0: none
    double web_span;       // Hz one web-SDR receiver entry may cover at most; 0: not limited
};

// Every built-in backend, in the engine's listing order.
inline constexpr BackendType backend_types[] = {BackendType::sdrplay, BackendType::rx888,
                                                BackendType::rtl_sdr};

const BackendTraits& traits(BackendType type);
std::string_view backend_name(BackendType type);
// The type a backend name stands for; none for a name no built-in backend has.
std::optional<BackendType> parse_backend(std::string_view name);
// Whether `name` names `type`: for values read from a profile or a listing line.
bool names_backend(std::string_view name, BackendType type);
