#pragma once
// The receiver rules the service and the broker share, so both judge receivers, radio
// settings and listener requests with the same checks and the same sentences. Every
// check throws std::runtime_error whose text is the sentence for the user.
#include <boost/json.hpp>

#include <string>

namespace vellix {

struct TuningPlan {
    double center = 0;       // Hz
    double sample_rate = 0;  // Hz
    std::string error;       // empty when the range can be tuned
};

// One receiver entry of the settings (backend, serial, lo, hi, radio).
void check_receiver(const boost::json::object& entry);
// The checked copy of a receiver's radio settings for the backend, numbers as doubles.
boost::json::object check_radio(const boost::json::value& radio, const std::string& backend);
// Centre and sample rate for the entry's range; an untunable range is told in `error`.
TuningPlan plan_for(const boost::json::object& entry);
// Whether an SDRplay model takes the setting (the antenna with that value).
bool model_takes(const std::string& model, const std::string& name, const boost::json::value& value);
// A radio setting as the engine's command line wants it: on/off, the string, or %g.
std::string radio_text(const boost::json::value& value);
// The number under `key` limited to low..high; throws "bad <key>" when it is missing
// or not a finite number.
double clamped(const boost::json::object& object, const std::string& key, double low, double high);
// Whether the value exists and names a listening mode (USB, LSB, CW, AM, FM, FM-W).
bool is_mode(const boost::json::value* value);
// The audio rate a listener gets in a listening mode: 48000 for FM-W, else 12000.
int listener_audio_rate(const std::string& mode);
// A JSON integer or floating number as a double; throws "a number was expected".
double as_number(const boost::json::value& value);
// printf's %g of a number.
std::string g_text(double value);

}  // namespace vellix
