/*
 * Supplies the behaviour a receiver backend inherits when it has no receive engine, live retuning,
 * meters or glitch counter of its own. Meter requests are answered from default-constructed
 * structs, so clients still get well-formed lines; other control requests throw.
 */
#include "engine/radio/radio.hpp"

#include <stdexcept>

#include "engine/radio/meters.hpp"

double Radio::capture_center(double centre) const { return centre - offset(); }

std::shared_ptr<RawSpectrum> Radio::raw_spectrum(std::uint64_t, std::string& engine) {
    engine = "not available for this radio";
    return {};
}

void Radio::check_retune(double) {
    throw std::runtime_error("Live RF retuning is currently supported for local SDRplay receivers");
}

// Moves no hardware: a backend whose check_retune accepts a frequency must override this too, or
// the call succeeds without effect.
void Radio::retune(double rf_hz) { check_retune(rf_hz); }

std::string Radio::control(const std::string& request) {
    // A backend without meters answers every meter request with "unavailable".
    if (request == "RADIO METER") return radio_meter_text(RadioMeterStatus{});
    if (request == "RADIO IFGAIN") return if_gain_status_text(IFGainStatus{});
    if (request == "RADIO LEVELS" || request == "RADIO LEVELS RESET") return iq_levels_text(IQLevels{});
    if (request == "RADIO OVERLOAD") return overload_status_text(RFOverloadStatus{});
    throw std::runtime_error("This receiver backend does not support live hardware control");
}

void Radio::report_health() {}

std::uint64_t Radio::counter_glitches() const { return 0; }
