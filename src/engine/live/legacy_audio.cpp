/*
 * Runs one signal from input to output on the calling thread: blocks from a source are resampled
 * to 64000 Hz, mixed, filtered and demodulated, resampled again to the audio rate and written out.
 * Both resamplers and the demodulator carry state from block to block, so blocks must arrive in
 * order, and a gap in the input needs a reset of both before the next samples. At the natural end
 * of a recording the demodulator is flushed before the output is finished; finishing comes last
 * because it closes the written audio.
 */
#include "engine/live/legacy_audio.hpp"

#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "engine/core/options.hpp"
#include "engine/core/analysis_settings.hpp"
#include "engine/live/audio_output.hpp"
#include "engine/live/control_server.hpp"
#include "engine/live/control_server_commands.hpp"
#include "engine/live/hub.hpp"
#include "engine/live/scanner_commands.hpp"
#include "engine/live/wave_out.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/sample_queue.hpp"
#include "engine/radio/sample_source.hpp"

namespace live {

namespace {

constexpr double work_rate = 64000;
// The count is odd so that the filter has a middle tap, number 1024, with 1024 taps on either
// side.
constexpr std::size_t tap_count = 2049;
constexpr std::size_t block_length = 4096;

void say(const std::string& line) { std::cerr << line + "\n" << std::flush; }

// Brings a phase back to -pi..pi. Without this it would grow for the whole run and lose precision
// in its fractional turns.
double wrap(double phase) { return std::remainder(phase, 2 * M_PI); }

// One pass loop of a libsamplerate converter over `in` (frames of `channels` floats),
// appending to `out`; `each` sees every produced sample.
template <typename Each>
void convert_all(SRC_STATE* state, const float* in, long frames, int channels, double ratio, bool end, const char* stall,
                 std::vector<float>& out, Each each) {
    // Room for 4096 frames of at most two channels; a caller with more channels would overrun it.
    float block[4096 * 2];
    const long room = 4096;
    long used = 0;
    while (true) {
        SRC_DATA d{};
        // The converter counts in frames while the pointer moves in floats, so the frames already
        // used are multiplied by the channel count.
        d.data_in = in + used * channels;
        d.input_frames = frames - used;
        d.data_out = block;
        d.output_frames = room;
        d.src_ratio = ratio;
        d.end_of_input = end ? 1 : 0;
        if (int e = src_process(state, &d); e != 0) throw std::runtime_error(src_strerror(e));
        // Input is left but nothing was taken and nothing made: another pass would do the same, so
        // this fails instead of looping for good.
        if (d.input_frames_used == 0 && d.output_frames_gen == 0 && used < frames) throw std::runtime_error(stall);
        for (long i = 0; i < d.output_frames_gen * channels; ++i) out.push_back(each(block[i]));
        used += d.input_frames_used;
        // In mid-stream the work is done once the input is used up; what the converter still holds
        // comes out with later calls. At the end of input it goes on until a pass leaves the block
        // partly empty: a tail of 5000 frames takes one pass of 4096 and one of 904.
        if (used >= frames && (!end || d.output_frames_gen < room)) break;
        if (d.input_frames_used == 0 && d.output_frames_gen == 0) break;
    }
}

}  // namespace

// ---- IQResampler ----

IQResampler::IQResampler(double rate) {
    if (!std::isfinite(rate) || rate < work_rate) throw std::runtime_error("Unsupported IQ input rate");
    ratio_ = work_rate / rate;
    // At exactly 64000 Hz no converter is made: state_ stays null, process returns its input
    // unchanged and reset does nothing.
    if (rate == work_rate) return;
    if (!src_is_valid_ratio(ratio_)) throw std::runtime_error("Unsupported IQ input rate");
    int error = 0;
    state_ = src_new(SRC_SINC_FASTEST, 2, &error);
    if (!state_) throw std::runtime_error(src_strerror(error));
}

IQResampler::~IQResampler() {
    if (state_) src_delete(static_cast<SRC_STATE*>(state_));
}

std::vector<std::complex<float>> IQResampler::process(const std::vector<std::complex<float>>& samples,
                                                      bool end_of_input) {
    if (!state_) return samples;
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(samples.size()) * ratio_ + 64) * 2);
    // The cast is allowed because the standard lays out std::complex<float> as two adjacent
    // floats, real part first, which is the interleaved form the converter reads.
    convert_all(static_cast<SRC_STATE*>(state_), reinterpret_cast<const float*>(samples.data()),
                static_cast<long>(samples.size()), 2, ratio_, end_of_input, "IQ resampler made no progress", out,
                [](float v) { return v; });
    std::vector<std::complex<float>> iq(out.size() / 2);
    for (std::size_t i = 0; i < iq.size(); ++i) iq[i] = {out[2 * i], out[2 * i + 1]};
    return iq;
}

void IQResampler::reset() {
    if (state_) src_reset(static_cast<SRC_STATE*>(state_));
}

// ---- Demodulator ----

Demodulator::Demodulator(Modulation modulation, double bandwidth, double gain, double offset, int audio_rate)
    : modulation_(modulation), audio_rate_(audio_rate), gain_(gain), offset_(offset) {
    // AM puts both sidebands on the same audio range, so its audio is half as wide as the signal.
    // The audio rate must be more than twice that width: at 8000 Hz, AM with a bandwidth of 6000
    // passes (4000 > 3000), while USB with 6000 is refused.
    const double audio_width = modulation == Modulation::AM ? bandwidth / 2 : bandwidth;
    if (!std::isfinite(bandwidth) || bandwidth < 200 || bandwidth > 20000 || !std::isfinite(gain) || !(gain > 0) ||
        audio_rate < 8000 || audio_rate > 192000 || !(audio_rate / 2.0 > audio_width) ||
        (modulation != Modulation::USB && modulation != Modulation::LSB && modulation != Modulation::AM))
        throw std::runtime_error("Invalid demodulator settings");
    // The middle of the wanted band relative to the dial. USB with a bandwidth of 3000 gives
    // +1500, so a low-pass of 1500 Hz either side covers 0 to 3000 Hz above the dial; LSB mirrors
    // this and AM is already centred on its carrier.
    shift_ = modulation == Modulation::USB ? bandwidth / 2 : modulation == Modulation::LSB ? -bandwidth / 2 : 0;
    // The cutoff in cycles per sample: a bandwidth of 3000 gives 1500 / 64000, about 0.0234.
    const double fc = (bandwidth / 2) / work_rate;
    std::vector<double> h(tap_count);
    double sum = 0;
    for (std::size_t n = 0; n < tap_count; ++n) {
        const double k = static_cast<double>(n) - 1024;
        // A Blackman window, which is 0.42 + 0.5 + 0.08 = 1 at the middle tap and falls to 0 at
        // both ends. It tapers the cut-off sinc and so lowers the filter's leakage outside the
        // band.
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * static_cast<double>(n) / 2048) +
                         0.08 * std::cos(4 * M_PI * static_cast<double>(n) / 2048);
        // At the middle tap the sinc would be 0 / 0, so its limit 2 * fc is used.
        h[n] = (k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k)) * w;
        sum += h[n];
    }
    taps_.resize(tap_count);
    // Dividing by the sum gives the filter a gain of 1 at its centre, whatever the bandwidth.
    for (std::size_t n = 0; n < tap_count; ++n) taps_[n] = static_cast<float>(h[n] / sum);
    // Twice the filter length, because process stores each sample in two places.
    i_history_.assign(2 * tap_count, 0);
    q_history_.assign(2 * tap_count, 0);
    int error = 0;
    converter_ = src_new(SRC_SINC_FASTEST, 1, &error);
    if (!converter_) throw std::runtime_error(src_strerror(error));
}

Demodulator::~Demodulator() {
    if (converter_) src_delete(static_cast<SRC_STATE*>(converter_));
}

std::vector<float> Demodulator::process(const std::vector<std::complex<float>>& samples) {
    std::vector<float> audio;
    audio.reserve(samples.size());
    // Moves the middle of the wanted band to 0 Hz, where the low-pass lies. back_step later undoes
    // only the shift_ part, so the dial ends up at 0 Hz of the audio.
    const double mixer_step = -2 * M_PI * (offset_ + shift_) / work_rate;
    const double back_step = 2 * M_PI * shift_ / work_rate;
    const std::complex<float> mix_turn(static_cast<float>(std::cos(mixer_step)), static_cast<float>(std::sin(mixer_step)));
    const std::complex<float> back_turn(static_cast<float>(std::cos(back_step)), static_cast<float>(std::sin(back_step)));
    for (std::size_t start = 0; start < samples.size(); start += block_length) {
        const std::size_t end = std::min(samples.size(), start + block_length);
        // The rotating factors are rebuilt from the double-precision phases at each block of 4096
        // samples, so the rounding error of the repeated float multiplications cannot build up
        // over a long run.
        std::complex<float> mixer(static_cast<float>(std::cos(mixer_phase_)), static_cast<float>(std::sin(mixer_phase_)));
        std::complex<float> back(static_cast<float>(std::cos(back_phase_)), static_cast<float>(std::sin(back_phase_)));
        for (std::size_t s = start; s < end; ++s) {
            const std::complex<float> z = samples[s] * mixer;
            mixer *= mix_turn;
            // Each sample is stored at position_ and again 2049 places higher. The 2049 values
            // from position_ on are therefore always one unbroken run, newest first, and the
            // filter loop needs no wrap-around.
            i_history_[position_] = i_history_[position_ + tap_count] = z.real();
            q_history_[position_] = q_history_[position_ + tap_count] = z.imag();
            const float* ih = &i_history_[position_];
            const float* qh = &q_history_[position_];
            float fi = 0, fq = 0;
            for (std::size_t n = 0; n < tap_count; ++n) {
                fi += taps_[n] * ih[n];
                fq += taps_[n] * qh[n];
            }
            // The position walks downwards through 0..2048, so the next sample lands just in front
            // of the newest one and overwrites the oldest.
            position_ = position_ == 0 ? tap_count - 1 : position_ - 1;
            float x;
            // AM takes the length of the filtered vector, which does not depend on the carrier's
            // phase. USB and LSB turn the band back by shift_ and keep the real part.
            if (modulation_ == Modulation::AM) x = std::sqrt(fi * fi + fq * fq);
            else x = fi * back.real() - fq * back.imag();
            back *= back_turn;
            // A DC blocker with its corner near 20 Hz at 64000 samples per second. It removes the
            // constant level that an AM carrier leaves in the envelope, and works before the gain
            // so that this level is not amplified.
            const float y = x - px_ + 0.9980384f * py_;
            px_ = x;
            py_ = y;
            audio.push_back(static_cast<float>(y * gain_));
        }
        // The last block may be shorter than 4096, so the phases advance by the samples really
        // processed.
        const double n = static_cast<double>(end - start);
        mixer_phase_ = wrap(mixer_phase_ + n * mixer_step);
        back_phase_ = wrap(back_phase_ + n * back_step);
    }
    return convert(audio, false);
}

std::vector<float> Demodulator::convert(const std::vector<float>& audio, bool end_of_input) {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(audio.size()) * audio_rate_ / work_rate) + 64);
    convert_all(static_cast<SRC_STATE*>(converter_), audio.data(), static_cast<long>(audio.size()), 1,
                audio_rate_ / work_rate, end_of_input, "Audio resampler made no progress", out, [this](float v) {
                    // Limiting comes after the resampling because the converter's filter can
                    // overshoot its input. The count is in samples at the audio rate, and a value
                    // of exactly 1 is not counted.
                    if (std::fabs(v) > 1) {
                        ++clipped_;
                        return v > 0 ? 1.0f : -1.0f;
                    }
                    return v;
                });
    return out;
}

std::vector<float> Demodulator::finish() {
    // One filter length of zeros pushes the last real samples through the filter; then the
    // converter is told that the input has ended and gives up its remainder. Call reset before
    // feeding a new stream.
    std::vector<float> out = process(std::vector<std::complex<float>>(tap_count));
    std::vector<float> tail = convert({}, true);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Clears everything that remembers earlier samples. clipped_ is kept, so the closing message
// counts the whole run.
void Demodulator::reset() {
    std::fill(i_history_.begin(), i_history_.end(), 0.0f);
    std::fill(q_history_.begin(), q_history_.end(), 0.0f);
    position_ = 2048;
    px_ = py_ = 0;
    mixer_phase_ = back_phase_ = 0;
    src_reset(static_cast<SRC_STATE*>(converter_));
}

// ---- AudioOutput ----

AudioOutput::AudioOutput(const std::string& wav, const std::string& sink, bool sink_given, int rate) {
    // A WAV path wins: the sink arguments are not looked at when both are given.
    if (!wav.empty()) {
        wav_ = std::make_unique<WavFile>(wav, rate, false);
        return;
    }
    if (!sink_given)
        throw std::runtime_error(
            "Virtual audio devices are not available on Linux; choose a sound device (--sink) or a WAV file (--wav)");
    device_ = std::make_unique<WaveOut>(rate, sink);
}

AudioOutput::~AudioOutput() = default;

void AudioOutput::write(const std::vector<float>& samples) {
    if (samples.empty()) return;
    if (wav_) wav_->write(samples.data(), samples.size());
    else device_->write(samples.data(), samples.size());
}

void AudioOutput::finish() {
    if (finished_) return;
    if (wav_) wav_->finish();
    if (device_) device_->drain();
    // Set last, so a finish that throws is not recorded as done.
    finished_ = true;
}

// ---- The run ----

namespace {

void finish_run(AudioOutput& output, const Demodulator& demodulator) {
    output.finish();
    if (demodulator.clipped() > 0)
        say("Clipped " + std::to_string(demodulator.clipped()) + " audio samples; lower --audio-gain or RF gain");
}

double power_db(double sum, std::uint64_t count) {
    // No samples or pure silence gives minus infinity without dividing by zero. Otherwise a mean
    // power of 0.25 gives about -6 dB.
    if (count == 0 || sum <= 0) return -std::numeric_limits<double>::infinity();
    return 10 * std::log10(sum / static_cast<double>(count));
}

}  // namespace

void legacy_audio(const Options& o, Radio* radio, SampleQueue& queue, const std::function<void()>& ready,
                  std::atomic<int>& stop) {
    using Clock = std::chrono::steady_clock;
    const double offset = radio ? radio->offset() : 0;
    // The demodulator and the output are made before the source, so wrong settings or an output
    // that cannot be opened end the run before any input starts.
    Demodulator demodulator(o.modulation, o.bandwidth, o.audio_gain, offset, o.audio_rate);
    AudioOutput output(o.wav, o.sink, !o.virtual_sink, o.audio_rate);
    {
        std::ostringstream line;
        line.precision(15);
        line << (radio ? o.backend : std::string("IQ replay")) << ": " << o.frequency << " Hz "
             << modulation_name(o.modulation) << ", bandwidth=" << o.bandwidth << " Hz, audio=" << o.audio_rate
             << " Hz mono";
        say(line.str());
    }
    // With a control socket the radio answers its RADIO requests; nothing else is served.
    std::shared_ptr<LiveAudio> hub;
    // Declared after hub, so it is destroyed first, as the hub requires.
    std::unique_ptr<ControlServer> control;
    if (!o.audio_control.empty()) {
        const double rate = radio ? radio->sample_rate() : static_cast<double>(o.iq_rate);
        // The offset is where the dial lies in the baseband, so the capture centre is the dial
        // minus it: 14074000 with an offset of 12000 gives 14062000.
        hub = std::make_shared<LiveAudio>(rate, o.frequency - offset, rate, std::vector<AudioChannel>{},
                                          AnalysisSettings{}, nullptr);
        ControlHandler radio_requests;
        if (radio) radio_requests = [radio](const std::string& request) { return radio->control(request); };
        control = serve_control(o.audio_control, hub, radio_requests, BandScanners{}, true);
    }

    // A recording is read at the working rate as it is; a receiver's blocks are resampled.
    std::unique_ptr<SampleSource> source;
    if (radio) {
        source = std::make_unique<RadioSource>(*radio, queue, o);
    } else {
        Recording recording;
        recording.path = o.iq_file;
        recording.rate = work_rate;
        recording.duration = o.duration;
        recording.block_pairs = block_length;
        recording.read_failed = "Failed to read IQ input";
        recording.torn_pair = "IQ file ends with an incomplete PCM16 I,Q pair";
        source = std::make_unique<ReplaySource>(std::move(recording));
    }
    IQResampler resampler(radio ? radio->sample_rate() : work_rate);
    source->start();
    ready();
    std::uint64_t resets = 0, input = 0, produced = 0, level_in = 0, level_out = 0;
    double power_in = 0, power_out = 0;
    const auto t0 = Clock::now();
    auto last_health = t0, last_sample = t0, last_levels = t0;
    // Set ten seconds back so that the first discontinuity is reported at once; later notes are at
    // least five seconds apart, though each reset is counted.
    auto last_reset_note = t0 - std::chrono::seconds(10);
    std::vector<IQBlock> blocks;
    try {
        while (stop.load() == 0 && !source->ended()) {
            const auto now = Clock::now();
            if (radio && now - last_health >= std::chrono::seconds(1)) {
                radio->report_health();
                last_health = now;
            }
            if (!source->next(blocks)) continue;
            last_sample = Clock::now();
            for (const IQBlock& block : blocks) {
                // The block's samples follow the gap, so both stages are cleared before they are
                // processed; otherwise the filters would blend signal from both sides of it.
                if (block.discontinuity) {
                    resampler.reset();
                    demodulator.reset();
                    ++resets;
                    if (last_sample - last_reset_note >= std::chrono::seconds(5)) {
                        say("IQ discontinuity: reset receive filters (resets=" + std::to_string(resets) +
                            ", dropped input samples=" + std::to_string(source->dropped()) + ")");
                        last_reset_note = last_sample;
                    }
                }
                std::vector<float> audio = demodulator.process(resampler.process(block.samples, false));
                output.write(audio);
                if (o.stats && radio) {
                    level_in += block.samples.size();
                    for (auto z : block.samples) power_in += std::norm(z);
                    level_out += audio.size();
                    for (float v : audio) power_out += static_cast<double>(v) * v;
                    input += block.samples.size();
                    produced += audio.size();
                    if (last_sample - last_levels >= std::chrono::seconds(1)) {
                        std::ostringstream line;
                        line << "Levels: IQ=" << power_db(power_in, level_in) << " dBFS, audio="
                             << power_db(power_out, level_out) << " dBFS; input=" << input << ", output=" << produced
                             << ", dropped=" << source->dropped();
                        say(line.str());
                        // The power sums restart with each report, while input and output go on as
                        // totals of the run.
                        power_in = power_out = 0;
                        level_in = level_out = 0;
                        last_levels = last_sample;
                    }
                }
            }
        }
    } catch (...) {
        source->stop();
        throw;
    }
    source->stop();
    // Only a recording that ran to its end is flushed; a stopped run and a receiver leave the
    // filter's tail unwritten.
    if (!radio && stop.load() == 0) output.write(demodulator.finish());
    if (source->dropped() > 0)
        say("Dropped " + std::to_string(source->dropped()) + " input samples: processing/audio did not keep up");
    finish_run(output, demodulator);
}

}  // namespace live
