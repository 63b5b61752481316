#pragma once
// Measuring a receiver's frequency error against carriers whose frequency is known
// exactly: the table of standards, the audio window a standard is heard in (upper
// sideband, dial 1500 Hz below the carrier), the strongest carrier of a recording, the
// verdict over several standards and the calibration log. No toolkit.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"

namespace frequency_check {

struct Standard {
    std::string name;
    double frequency = 0;
    double accuracy = 0;
};

struct Listening {
    double dial = 0;
    double bandwidth = 3000;
    double tone = 1500;
    double search_low = 0;
    double search_high = 0;
};

struct Tone {
    bool found = false;
    double frequency = 0;
    double uncertainty = 0;
    double strength = 0;
    double clearance = 0;
    double seconds = 0;
    std::string note;
};

struct Reading {
    std::string name;
    double frequency = 0;
    double accuracy = 0;
    bool usable = false;
    double offset = 0;
    double error = 0;
    double uncertainty = 0;
    double uncertainty_ppm = 0;
    double strength = 0;
    std::string note;
};

struct Verdict {
    bool measured = false;
    bool agree = true;
    bool needs_correction = false;
    double error = 0;
    double spread = 0;
    std::size_t count = 0;
    std::size_t best = 0;
    std::string text;
};

struct Fit {
    bool fitted = false;
    double slope = 0, slope_uncertainty = 0;
    double offset = 0, offset_uncertainty = 0;
    double rms = 0;
    std::size_t count = 0;
    bool offset_real = false;
    std::string text;
};

const std::vector<Standard>& standards();
std::vector<Standard> listening_order(int hour);
std::optional<Standard> nearest(double low, double high);
Listening listening(const Standard& standard, double ppm);
std::vector<Standard> covered(const std::vector<Standard>& list, double low, double high,
                              double margin);
Tone strongest_tone(const std::vector<float>& samples, double rate, double low, double high);
Reading reading(const Standard& standard, const Listening& listening, const Tone& tone);
double median(std::vector<double> values);

Verdict result(const std::vector<Reading>& readings);
Fit fit(const std::vector<Reading>& readings);
double corrected_ppm(double current, double measured, double step);
std::string hertz(double value);

// The one-receiver audio-mode engine launch that records `standard` into `wav_path`.
launcher::ReceiverLaunch recording(const launcher::SessionProfile& session,
                                   const std::string& serial, const Standard& standard,
                                   const std::string& wav_path, double seconds);
std::vector<float> read_wav(const std::string& path, double& rate);

// The calibration log: one "%Y-%m-%d %H:%MZ  serial  text" line per entry.
bool log_entry(const std::string& path, const std::string& serial, const std::string& text);
std::vector<std::string> history(const std::string& path, const std::string& serial,
                                 std::size_t limit);
std::string history_text(const std::string& path, const std::string& serial);

}  // namespace frequency_check
