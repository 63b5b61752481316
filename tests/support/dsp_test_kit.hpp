#pragma once
// The shared DSP test kit: test signals at 12 kHz with a known level, noise at a stated
// SNR, a band-power meter to check them, and a WAV writer. Every sensitivity figure of the
// analysis, modem and picture tests is stated against this kit.
//
// Levels: a real tone of amplitude A has power A²/2. "SNR" is always the signal's power
// over the noise power in a 2500 Hz bandwidth, the noise being white over 0..6000 Hz.
#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/keyers.hpp"

namespace dsp_kit {

// ---- noise and levels ----

// Mean of x² over the samples.
double mean_power(const Samples& x);
// Gaussian white noise of the given variance, exact over these samples (the realised
// noise is rescaled to it), from a fixed seed.
Samples white_noise(std::size_t count, double variance, std::uint32_t seed);
// Noise variance (whole 0..6000 Hz band) that puts a signal of `signal_power` at `snr_db`
// in 2500 Hz.
double noise_variance_for(double signal_power, double snr_db);
// signal + white noise such that the signal's power (as given, or measured from `signal`
// when 0) stands `snr_db` over the noise in 2500 Hz.
Samples add_noise(const Samples& signal, double snr_db, std::uint32_t seed, double signal_power = 0);
// Power between lo and hi Hz, measured with an averaged periodogram (Hann, 4096 points):
// a tone inside gives A²/2, white noise of variance v gives v × (hi − lo) / 6000.
double band_power(const Samples& x, double lo_hz, double hi_hz);

// ---- keyers (all phase-continuous, amplitude 1 unless said; carrier, cw, rtty and fsk
// are the tool's, in tools/keyers.hpp) ----

// Binary PSK at `baud` (31.25, 62.5): bit 0 reverses the phase with a cosine amplitude
// dip through zero over one symbol, bit 1 keeps it (the PSK31 convention).
Samples psk(const std::vector<int>& bits, double baud, double hz);
// Random bits, about half zeros, from a seed (traffic-like PSK keying).
std::vector<int> random_bits(std::size_t count, std::uint32_t seed);
// Olivia's keying: `tones` tones spaced bandwidth / tones apart, centred on `centre`, one
// symbol (a tone index) per 1/spacing seconds, each shaped by a raised cosine two symbol
// periods long (1 - cos, overlapping the next symbol by half), as Olivia sends it; the
// signal ends one symbol after the last symbol's start, drifts by `drift` Hz a second and
// has the power of a unit tone.
Samples mfsk(const std::vector<int>& symbols, int tones, double bandwidth, double centre, double drift = 0);
// Random tone indexes for mfsk.
std::vector<int> random_symbols(std::size_t count, int tones, std::uint32_t seed);
// FM weather fax: a 1900 Hz subcarrier deviated ±400 Hz (1500 black .. 2300 white) by
// `lines` picture lines at `lpm` lines per minute; pixel(line, x) in 0..1, x in 0..1.
template <class Pixel>
Samples fm_fax(int lines, double lpm, Pixel pixel, double centre = 1900, double deviation = 400);
// A fax start or stop tone: the subcarrier switched between black and white `hz` times a
// second (300 Hz start IOC 576, 675 Hz start IOC 288, 450 Hz stop).
Samples fax_tone(double hz, double seconds, double centre = 1900, double deviation = 400);
// A whole weather-fax transmission: start tone, phasing lines (black with a white pulse
// over the first 5 % of each line), the picture, stop tone, black. `skew` makes every line
// that much longer (0.0005: the sender's clock runs 0.05 % slow). The defaults keep tests
// short; broadcast_fax is what a station sends.
struct FaxChart {
    double lpm = 120;
    double start_hz = 300;       // 0: no start tone
    double start_seconds = 5;
    int phasing_lines = 20;
    std::vector<std::vector<float>> picture;   // rows of levels, 0 black .. 1 white
    double stop_seconds = 5;     // 0: no stop tone
    double skew = 0;
    double centre = 1900;
    double deviation = 400;
    double black_seconds = 0;    // black after the stop tone
};
Samples fax_chart(const FaxChart& chart);
// A chart as a weather-fax station broadcasts it: 5 s of start tone (300 Hz for IOC 576,
// 675 Hz for 288), 30 s of phasing, the picture, 5 s of stop tone (450 Hz) and 10 s of
// black.
FaxChart broadcast_fax(std::vector<std::vector<float>> picture, double lpm = 120, int ioc = 576);
// A weather-chart-like picture: white ground and margin (the first fifth of each line), a
// thin black grid, wavy isobars, long strokes and dark blocks, with clear column structure;
// levels 0..1.
std::vector<std::vector<float>> fax_test_picture(int lines, int width, std::uint32_t seed = 1);

// ---- SSTV ----
// The VIS header of a 7-bit code (even parity): leader 300 ms 1900 Hz, break 10 ms 1200,
// leader 300 ms, start bit 30 ms 1200, 8 bits of 30 ms (1 = 1100, 0 = 1300), stop bit 30 ms
// 1200; every tone moved by `offset_hz`. `parity_error` flips the parity bit.
Samples sstv_vis(int code, double offset_hz = 0, bool parity_error = false);
// The picture part of an SSTV transmission from `rgb` (width × lines × 3 bytes): family 0
// Martin, 1 Scottie (with its leading sync), 2 PD (full-range YCbCr, chroma of each line
// pair averaged). 1500 Hz black, 2300 Hz white, sync 1200 Hz, all moved by `offset_hz`;
// `skew` stretches every duration by that fraction.
Samples sstv_picture(int family, int width, int lines, double scan_ms, const std::vector<unsigned char>& rgb,
                     double offset_hz = 0, double skew = 0);
// A test card: colour bars over the top half, a grey ramp and a colour ramp below.
std::vector<unsigned char> sstv_test_card(int width, int lines);

// A tone frequency-modulated by a sine (FM) and one amplitude-modulated by a sine (AM).
Samples fm_tone(double hz, double deviation, double mod_hz, double seconds);
Samples am_tone(double hz, double depth, double mod_hz, double seconds);

// ---- scoring ----

// Character error rate of `got` against `sent`: edit distance over the length of `sent`.
double char_error_rate(std::string_view sent, std::string_view got);

// ---- assembling ----

// The analytic signal of real audio (negative frequencies removed, positive doubled, so
// the real part is the audio again): its upper-sideband IQ with the dial at 0 Hz; the
// conjugate is the lower-sideband IQ.
std::vector<std::complex<float>> analytic(const Samples& x);

// The forward transform of `x` (unnormalised, any length), in double precision.
std::vector<std::complex<double>> transform(const std::vector<std::complex<double>>& x);

// Adds `signal` into `mix` starting at sample `at`, growing `mix` as needed.
void mix_in(Samples& mix, const Samples& signal, std::size_t at, double gain = 1.0);

// Writes 12 kHz mono 16-bit PCM; samples are clipped to ±1.
void write_wav(const std::filesystem::path& path, const Samples& x);
// Reads a file written by write_wav (scaled to ±1).
Samples read_wav(const std::filesystem::path& path);

// ---- complex IQ at any rate (band and capture tests) ----
// Complex baseband: a tone at +hz lies above the stream's centre. Amplitude a gives power a².

using IQ = std::vector<std::complex<float>>;

// Phase-continuous FSK from mark/space bits at `baud`: mark at centre + shift/2 when
// `mark_high`.
IQ iq_fsk(const std::vector<int>& bits, double baud, double shift, double centre_hz, double rate,
          double amplitude = 1.0, bool mark_high = true);
// ITA2 teleprinter text as IQ FSK (the keying of rtty()).
IQ iq_rtty(std::string_view text, double baud, double shift, double centre_hz, double rate, double amplitude = 1.0);
// A steady tone.
IQ iq_tone(double hz, double seconds, double rate, double amplitude = 1.0);
// A tone keyed on and off by `bits` (1 on), one bit per 1/baud seconds, with 2 ms edges.
IQ iq_keyed(const std::vector<int>& bits, double baud, double hz, double rate, double amplitude = 1.0);
// A carrier amplitude-modulated (depth 0..1) or frequency-modulated by a sine.
IQ iq_am(double hz, double depth, double mod_hz, double seconds, double rate, double amplitude = 1.0);
IQ iq_fm(double hz, double deviation, double mod_hz, double seconds, double rate, double amplitude = 1.0);
// Adds `signal` into `mix` from sample `at`, growing `mix` as needed.
void iq_mix_in(IQ& mix, const IQ& signal, std::size_t at = 0);
// Complex white Gaussian noise of total power `power` (both parts together) added to x.
void iq_add_noise(IQ& x, double power, std::uint32_t seed);

// ---- template bodies ----
Samples fm_fax_from_levels(const std::vector<std::vector<float>>& lines, double lpm, double centre, double deviation);

template <class Pixel>
Samples fm_fax(int lines, double lpm, Pixel pixel, double centre, double deviation) {
    const int width = 600;
    std::vector<std::vector<float>> levels(lines, std::vector<float>(width));
    for (int l = 0; l < lines; ++l)
        for (int x = 0; x < width; ++x) levels[l][x] = static_cast<float>(pixel(l, (x + 0.5) / width));
    return fm_fax_from_levels(levels, lpm, centre, deviation);
}

}  // namespace dsp_kit
