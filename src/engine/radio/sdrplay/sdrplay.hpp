#pragma once
// SDRplay receivers through the vendor's API library, loaded at run time.
#include <iosfwd>
#include <memory>
#include <string>

#include "engine/radio/backend.hpp"
#include "engine/radio/radio.hpp"

struct Options;

// The SDRplay backend; named by --backend (the default) it lists every backend's receivers.
Backend sdrplay_backend();

// The widest SDRplay IF bandwidth a sample rate allows: the RF width of its capture.
double sdrplay_capture_width(double sample_rate);

// Opens and configures the SDRplay receiver the options select; throws the user's
// sentence when the API, the receiver or a setting is not available.
std::unique_ptr<Radio> open_sdrplay(const Options& options);

// Prints one receiver line per SDRplay device, numbered from 0, and returns how many it
// printed. Any failure is kept in `error` (the listing goes on with the other backends)
// and whatever was loaded, opened or locked is released.
unsigned list_sdrplay(const Options& options, std::ostream& out, std::string& error);

namespace sdrplay_version {

// The interface version the engine is written against.
inline constexpr float built = 3.15f;

struct Decision {
    bool usable = false;
    bool newer = false;    // installed is newer than built
    std::string message;  // why not, when not usable
};

// Whether an installed API version can be used with the interface of `built`.
Decision decide(float installed, float built);

}  // namespace sdrplay_version
