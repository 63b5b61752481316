#pragma once
// The legacy audio mode: one signal from a receiver or an IQ recording, brought to a
// working rate of 64000 Hz, demodulated as USB, LSB or AM, resampled to the audio rate
// and written to a WAV file or a sound device.
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/modes.hpp"

struct Options;
class Radio;
class SampleQueue;

namespace live {

class WaveOut;
class WavFile;

// The receiver's complex samples at 64000 Hz.
class IQResampler {
public:
    // Throws "Unsupported IQ input rate" (not finite, below 64000 Hz or refused by the
    // converter) or the converter's own error text.
    explicit IQResampler(double rate);
    ~IQResampler();
    IQResampler(const IQResampler&) = delete;
    IQResampler& operator=(const IQResampler&) = delete;
    std::vector<std::complex<float>> process(const std::vector<std::complex<float>>& samples, bool end_of_input);
    void reset();

private:
    double ratio_;
    void* state_ = nullptr;
};

// 64000 Hz complex samples to audio within +-1 at the audio rate.
class Demodulator {
public:
    // `offset`: where the dial (USB, LSB) or carrier (AM) lies in the baseband, Hz.
    // Throws "Invalid demodulator settings".
    Demodulator(Modulation modulation, double bandwidth, double gain, double offset, int audio_rate);
    ~Demodulator();
    Demodulator(const Demodulator&) = delete;
    Demodulator& operator=(const Demodulator&) = delete;
    std::vector<float> process(const std::vector<std::complex<float>>& samples);
    // Flushes the filter and the converter at the end of an input.
    std::vector<float> finish();
    void reset();
    std::uint64_t clipped() const { return clipped_; }

private:
    std::vector<float> convert(const std::vector<float>& audio, bool end_of_input);
    Modulation modulation_;
    int audio_rate_;
    double gain_, shift_, offset_;
    double mixer_phase_ = 0, back_phase_ = 0;
    std::vector<float> taps_, i_history_, q_history_;
    std::uint64_t position_ = 2048;
    float px_ = 0, py_ = 0;
    void* converter_ = nullptr;
    std::uint64_t clipped_ = 0;
};

// The mode's destination: a WAV file (--wav) or a sound device (--sink).
class AudioOutput {
public:
    // Throws "Cannot open WAV output: " + path, the device's errors, or, with neither,
    // "Virtual audio devices are not available on Linux; choose a sound device (--sink) or a WAV file (--wav)".
    AudioOutput(const std::string& wav, const std::string& sink, bool sink_given, int rate);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    void write(const std::vector<float>& samples);
    // Once: the file gets its final header, the device plays out what is queued.
    void finish();

private:
    std::unique_ptr<WavFile> wav_;
    std::unique_ptr<WaveOut> device_;
    bool finished_ = false;
};

// The legacy audio run: from `radio` (through `queue`) or, when it is null, from the
// options' IQ file. `ready` is told once the input runs. Runs until `stop`, --duration
// or the end of the file; throws the user's sentence.
void legacy_audio(const Options& options, Radio* radio, SampleQueue& queue, const std::function<void()>& ready,
                  std::atomic<int>& stop);

}  // namespace live
