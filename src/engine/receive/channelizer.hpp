#pragma once
// Decoder channels from the capture's engine: each channel is an engine row mixed so
// that its dial sits at 0 Hz, taken as upper (or lower) sideband, freed of DC and
// resampled to 12000 Hz. The channelizer also feeds the engine one hop at a time and hands every
// frame to an optional spectrum handler.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/receive/receive_engine.hpp"

class Channelizer {
public:
    // `frequencies` are dial frequencies (Hz); each passband runs from the dial to
    // dial + bandwidth. Throws on a configuration the capture cannot serve.
    Channelizer(double rate, double centre, const std::vector<double>& frequencies, double bandwidth, double gain);
    Channelizer(double rate, double centre, const std::vector<double>& frequencies, double bandwidth, double gain,
                const std::vector<double>& bandwidths);
    // As above; a channel marked in `lower` (when given, one flag per frequency) is lower
    // sideband: its passband runs from dial − bandwidth to the dial and its audio is
    // frequency-inverted, so a signal at dial − f comes out at f Hz.
    Channelizer(double rate, double centre, const std::vector<double>& frequencies, double bandwidth, double gain,
                const std::vector<double>& bandwidths, const std::vector<bool>& lower);
    ~Channelizer();
    Channelizer(const Channelizer&) = delete;
    Channelizer& operator=(const Channelizer&) = delete;

    // Feeds `count` IQ samples (null: zeros); out[i] receives channel i's audio.
    void process(const std::complex<float>* samples, unsigned long long count, std::vector<std::vector<float>>& out);
    std::vector<std::vector<float>> process(const std::vector<std::complex<float>>& samples);
    // Feeds `count` IQ samples given as little-endian signed 16-bit I,Q pairs (full scale
    // 32768), converted straight into the engine's frame.
    void process_pcm16(const std::int16_t* pairs, unsigned long long count, std::vector<std::vector<float>>& out);
    // Feeds `count` raw ADC samples to a raw-input engine.
    void process_raw(const short* samples, unsigned long long count, std::vector<std::vector<float>>& out);
    // Feeds the silence of `count` capture samples, keeping the decoders' timing over a gap.
    void fill_zeros(unsigned long long count, std::vector<std::vector<float>>& out);

    // Uses the capture's shared engine from now on; `attach` registers the rows at once.
    void receive_from(std::shared_ptr<RawSpectrum> engine, bool attach);
    std::shared_ptr<RawSpectrum> engine() const;
    void attach_rows();
    // Takes the rows off the engine (before a retune); the next frame brings them back.
    void release_rows();
    // After a discontinuity of the input.
    void reset();

    // The row filter's delay in seconds; subtract it when dating audio.
    double delay_seconds() const;
    unsigned long long clipped() const;
    void threads(unsigned n);
    unsigned threads() const;
    void spectrum_handler(std::function<void(const SpectrumFrame&)> handler);
    // (N, R): the frame length in capture samples and the capture rate.
    std::pair<std::uint64_t, double> frame_geometry() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
