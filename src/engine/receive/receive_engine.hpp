#pragma once
// The receive engine: one large transform per frame over the whole capture, from
// which every consumer takes its channel rows, pixel views and peaks.
//
// Units: frequencies in Hz, bins as signed offsets from a centre bin, bin spacing =
// input rate / transform length, transforms unnormalised, powers linear.
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SpectrumResults;

// One frame as the channelizer hands it to the spectrum consumers.
struct SpectrumFrame {
    std::uint64_t length = 0;    // the capture's transform length N, in capture samples
    std::uint64_t groups = 0;    // N / min(N, 1024)
    std::uint64_t position = 0;  // capture samples consumed by earlier frames since the last reset
    double rate = 0;             // capture sample rate, Hz
    double centre = 0;           // capture centre frequency, Hz
    const SpectrumResults* results = nullptr;  // null: a frame without results
    int in_flight = 0;
};

// What one frame produced. Owned by the engine; valid only while the frame's
// callback runs.
class SpectrumResults {
public:
    virtual ~SpectrumResults() = default;
    // The row's L / 2 new samples of this frame, oldest first; null for an unknown id.
    virtual const std::complex<float>* row(int id) const = 0;
    // The view's pixel powers; null for an unknown id.
    virtual const float* view(int id) const = 0;
    // The most recently served peak request: bin relative to the requested centre bin.
    virtual bool peak(long long& bin, float& power) const = 0;
    // Runs job(0) .. job(count - 1) on the engine's worker team, the caller included;
    // the first exception of a job is rethrown once every item has finished.
    virtual void run(unsigned long long count, const std::function<void(unsigned long long)>& job) const;
};

// What consumers see of the capture's engine: registration of rows, views and peaks.
// Every operation may be called from any thread; changes show from the next frame.
class SpectrumRows {
public:
    virtual ~SpectrumRows() = default;
    // `bins` are offsets from the centre bin, in the order of the row's inverse
    // transform; `filter` weights them. Both of one power-of-two length.
    virtual int add_row(double centre, std::vector<long long> bins, std::vector<std::complex<float>> filter) = 0;
    // Pixel p takes the largest power of bins[starts[p]] .. bins[starts[p + 1] - 1].
    virtual int add_view(double centre, std::vector<long long> bins, std::vector<unsigned long long> starts) = 0;
    virtual void remove(int id) = 0;
    // A one-shot search of centre +- width / 2 for the strongest bin, skipping guard
    // around the centre; served by the next frame that starts.
    virtual void want_peak(double centre, double width, double guard) = 0;
};

// The engine as the capture loop owns it.
class RawSpectrum : public SpectrumRows {
public:
    virtual unsigned long long hop() const = 0;
    virtual unsigned decimation() const = 0;
    virtual void reset() = 0;
    // Buffer for the next hop() raw ADC samples (raw-input engines), else null.
    virtual short* input() = 0;
    // Buffer for the next hop() complex samples (IQ engines), else null. Fetch anew
    // for every frame.
    virtual std::complex<float>* input_iq() = 0;
    // Buffer for the next hop() complex samples as 16-bit I,Q pairs (full scale 32768),
    // for an IQ engine made to take them so; else null, and input_iq() takes them.
    virtual short* input_pcm16() { return nullptr; }
    // Transforms the frame whose new half was just written and calls `done` once on
    // this thread. `n` is the caller's frame number since its last reset. False when
    // the engine has failed.
    virtual bool frame(unsigned long long n, const std::function<void(const SpectrumResults&)>& done) = 0;
    virtual int in_flight() const = 0;
    virtual void falling_behind() {}
    // 0: the worker team sizes itself; otherwise a fixed team of that many threads.
    virtual void share(unsigned /*threads*/) {}
    virtual unsigned threads() const { return 1; }
};

// CPU engines: the AVX2/FMA build when the processor has both, unless
// MORLITH_ENGINE_ISA or MORLITH_RX888_ISA is "generic". `fft` is the transform size
// in output samples; a raw-input frame is fft x decimation ADC samples.
std::shared_ptr<RawSpectrum> cpu_receive_engine(double rate, unsigned long long fft, unsigned decimation,
                                                unsigned threads, std::string& description);
// `pcm16`: the IQ engine takes its input as 16-bit pairs (input_pcm16), half the memory
// of converted samples to write and to read back.
std::shared_ptr<RawSpectrum> cpu_receive_engine_iq(double rate, unsigned long long fft, unsigned threads,
                                                   std::string& description, bool pcm16 = false);

// The frame cap from MORLITH_FRAME_CAP: a power of two of at least 64, else 1048576.
unsigned long long receive_frame_cap();
// The capture's frame length: about 40 ms of input as a power of two, at most the cap.
unsigned long long receive_frame_length(double rate);
// The same without the cap.
unsigned long long receive_frame_length_uncapped(double rate);
