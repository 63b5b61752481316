/*
 * Runs one SDRplay receiver from selection to release. The constructor selects the device and
 * fills the API's parameter records, start() opens the stream, and the API then calls back on its
 * own thread with samples and events. Each sample block is checked for lost samples, given a time,
 * measured and pushed to the SampleQueue. Control requests are serialised by a mutex, while the
 * callbacks stay outside it and report trouble by failing the queue. The destructor stops the
 * stream before it releases the device.
 */
#include "engine/radio/sdrplay/sdrplay_radio.hpp"

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "engine/core/band_presets.hpp"
#include "engine/core/options.hpp"
#include "engine/radio/sdrplay/sdrplay.hpp"

namespace {

constexpr double callback_floor = 64000;  // decimation never goes below this rate

void say(const std::string& line) { std::cerr << (line + "\n") << std::flush; }

}  // namespace

std::set<std::string> radio_notches(const std::string& model) {
    if (model == "RSPduo") return {"bias-t", "mw-notch", "rf-notch"};
    if (is_rsp1a(model) || model == "RSP2" || is_rspdx(model)) return {"bias-t", "rf-notch"};
    // A model not named above, RSP1 included, offers no extras.
    return {};
}

// A destructor does not run for an object whose constructor threw, so a device that was already
// selected has to be released here.
SdrRadio::SdrRadio(const Options& options) : api_(options) {
    try {
        configure(options);
    } catch (...) {
        if (selected_) api_.release(&device_);
        throw;
    }
}

// The order matters: the API lock covers listing and selecting, the parameter records can be
// fetched only for a selected device, and all of them are filled before start() opens the stream.
// Any refusal throws and leaves the release to the constructor.
void SdrRadio::configure(const Options& o) {
    // Distance from the tuner's frequency to the wanted one: wanting 7.1 MHz with the tuner at 7.0
    // MHz gives 100000. The tuner frequency below is derived back from it.
    offset_ = o.frequency - receiver_rf_frequency(o);
    check_counters_ = o.wideband;

    api_.check(api_.lock(), "Lock API");
    struct Unlock {
        // A null pointer disarms the guard. It covers exceptions between locking and selecting;
        // after that the unlock is done by hand.
        const SdrApi* api;
        ~Unlock() {
            if (api) api->unlock();
        }
    } unlock{&api_};

    const auto list = api_.receivers();
    const sdrplay_api_DeviceT* chosen = nullptr;
    for (const auto& receiver : list) {
        std::string serial = sdrplay_serial(receiver);
        // Without a requested serial the first available receiver is taken.
        if (receiver.valid && (o.serial.empty() || serial == o.serial)) {
            chosen = &receiver;
            serial_ = serial;
            break;
        }
    }
    if (!chosen) throw std::runtime_error("No available SDRplay receiver matches selection");
    // Copied, because chosen points into a list that lives only in this function, while the device
    // record is needed until release.
    device_ = *chosen;
    model_ = sdrplay_model_name(device_.hwVer);
    device_.tuner = sdrplay_api_Tuner_A;
    if (model_ == "RSPduo") {
        // The mode field arrives as a set of bits for the modes still available, and is then
        // narrowed to the one wanted.
        if (!(device_.rspDuoMode & sdrplay_api_RspDuoMode_Single_Tuner))
            throw std::runtime_error("RSPduo single tuner mode unavailable; close other receivers");
        device_.rspDuoMode = sdrplay_api_RspDuoMode_Single_Tuner;
    }
    sdrplay_api_ErrT selected = api_.select(&device_);
    // The lock is given back before the result is examined, so a failed selection cannot keep it,
    // and the guard must not unlock a second time.
    unlock.api = nullptr;
    api_.unlock();
    api_.check(selected, "Select receiver");
    // Set only after a successful selection, since it decides whether the device is released.
    selected_ = true;

    api_.check(api_.parameters(device_.dev, &params_), "Get receiver parameters");
    if (!params_ || !params_->devParams || !params_->rxChannelA)
        throw std::runtime_error("Missing SDRplay device parameters");
    auto& dev = *params_->devParams;
    auto& rx = *params_->rxChannelA;

    dev.fsHz = o.sample_rate;
    dev.mode = o.usb_mode == "bulk" ? sdrplay_api_BULK : sdrplay_api_ISOCH;
    dev.ppm = o.ppm;
    rx.tunerParams.rfHz = o.frequency - offset_;
    // The API's bandwidth values are in kHz, so 1536000 Hz becomes 1536.
    rx.tunerParams.bwType = static_cast<int>(o.capture_width / 1000);
    rx.tunerParams.ifType = sdrplay_api_IF_Zero;
    rx.tunerParams.loMode = sdrplay_api_LO_Auto;
    rx.tunerParams.gain.gRdB = o.gain_reduction;
    rx.tunerParams.gain.LNAstate = static_cast<unsigned char>(o.lna_state);
    int factor = 1;
    if (!o.wideband) {
        // Tries the largest factor first and takes the first that keeps the rate at or above the
        // floor. 2048000 / 64 is 32000, too low, and 2048000 / 32 is 64000, so the factor is 32.
        // Wideband keeps factor 1 and the full hardware rate.
        for (int f : {64, 32, 16, 8, 4, 2}) {
            if (o.sample_rate / static_cast<double>(f) >= callback_floor) {
                factor = f;
                break;
            }
        }
    }
    rx.ctrlParams.decimation.enable = o.wideband ? 0 : 1;
    rx.ctrlParams.decimation.decimationFactor = static_cast<unsigned char>(factor);
    rx.ctrlParams.decimation.wideBandSignal = o.wideband ? 1 : 0;
    iq_rate_ = o.sample_rate / static_cast<double>(factor);
    rx.ctrlParams.agc.enable = o.agc ? sdrplay_api_AGC_50HZ : sdrplay_api_AGC_DISABLE;
    rx.ctrlParams.agc.setPoint_dBfs = -30;
    rx.ctrlParams.dcEnable = 1;
    rx.ctrlParams.iqEnable = 1;

    const std::string& a = o.antenna;
    // An empty choice leaves the API's default antenna. The RSP2 and RSPdx tests name just the one
    // choice the model lacks, so they expect a to be A, B, C or HiZ already.
    if (!a.empty()) {
        if (model_ == "RSP2") {
            if (a == "C") throw std::runtime_error("RSP2 antennas are A, B, HiZ");
        } else if (model_ == "RSPduo") {
            if (a != "A" && a != "HiZ") throw std::runtime_error("RSPduo tuner A supports A or HiZ here");
        } else if (is_rspdx(model_)) {
            if (a == "HiZ") throw std::runtime_error("RSPdx antennas are A, B, C");
        } else {
            throw std::runtime_error("This SDRplay model has no selectable antenna");
        }
        write_antenna(a);
    }

    const auto extras = radio_notches(model_);
    if ((o.rf_notch && !extras.count("rf-notch")) || (o.mw_notch && !extras.count("mw-notch")))
        throw std::runtime_error("Selected hardware notch is unavailable on " + model_);
    if (o.bias_t && !extras.count("bias-t")) throw std::runtime_error("The bias tee is unavailable on " + model_);
    // Written for off as well as on, so the result does not depend on what the parameter records
    // held before.
    if (auto* f = rf_notch_field()) *f = o.rf_notch ? 1 : 0;
    if (auto* f = mw_notch_field()) *f = o.mw_notch ? 1 : 0;
    if (auto* f = bias_t_field()) *f = o.bias_t ? 1 : 0;

    antenna_text_ = antenna_selection();
    if (model_ == "RSP2" || model_ == "RSPduo" || is_rspdx(model_))
        antenna_text_ += a.empty() ? " (API default)" : " (configured)";

    std::ostringstream line;
    line << "Receiver: " << model_ << " serial=" << serial_ << ", hardware=" << o.sample_rate
         << " samples/s, callback IQ=" << iq_rate_ << " samples/s, USB=" << o.usb_mode
         << ", antenna=" << antenna_text_;
    say(line.str());
}

// An exception leaving a destructor would end the program, so failures while stopping are dropped
// and the device is still released.
SdrRadio::~SdrRadio() {
    try {
        std::lock_guard lock(mutex_);
        stop_locked();
    } catch (...) {
    }
    if (selected_) api_.release(&device_);
}

unsigned char* SdrRadio::rf_notch_field() const {
    if (model_ == "RSP2") return &params_->rxChannelA->rsp2TunerParams.rfNotchEnable;
    if (model_ == "RSPduo") return &params_->rxChannelA->rspDuoTunerParams.rfNotchEnable;
    if (is_rspdx(model_)) return &params_->devParams->rspDxParams.rfNotchEnable;
    // The RSP1A keeps its notch in the device record but its bias tee in the channel record,
    // unlike the RSPdx, which has both in the device record.
    if (is_rsp1a(model_)) return &params_->devParams->rsp1aParams.rfNotchEnable;
    return nullptr;
}

unsigned char* SdrRadio::mw_notch_field() const {
    if (model_ == "RSPduo") return &params_->rxChannelA->rspDuoTunerParams.tuner1AmNotchEnable;
    return nullptr;
}

unsigned char* SdrRadio::bias_t_field() const {
    if (model_ == "RSP2") return &params_->rxChannelA->rsp2TunerParams.biasTEnable;
    if (model_ == "RSPduo") return &params_->rxChannelA->rspDuoTunerParams.biasTEnable;
    if (is_rspdx(model_)) return &params_->devParams->rspDxParams.biasTEnable;
    if (is_rsp1a(model_)) return &params_->rxChannelA->rsp1aTunerParams.biasTEnable;
    return nullptr;
}

// The text must start with the plain antenna name followed by a comma or the end, because
// antenna() cuts there and set() compares the result.
std::string SdrRadio::antenna_selection() const {
    const auto& rx = *params_->rxChannelA;
    if (model_ == "RSP1" || is_rsp1a(model_)) return "fixed (single input)";
    if (model_ == "RSP2") {
        int port = rx.rsp2TunerParams.amPortSel;
        int n = rx.rsp2TunerParams.antennaSel;
        // The port decides first: with HiZ selected the antenna selector has no say.
        if (port == 1) return "HiZ, port=AM1";
        if (port != 0) return "unknown, port selector=" + std::to_string(port);
        if (n == 5) return "A, port=AM2";
        if (n == 6) return "B, port=AM2";
        return "unknown (selector=" + std::to_string(n) + "), port=AM2";
    }
    if (model_ == "RSPduo") {
        int port = rx.rspDuoTunerParams.tuner1AmPortSel;
        if (port == 0) return "A, port=AM2, tuner=A";
        if (port == 1) return "HiZ, port=AM1, tuner=A";
        return "unknown, port selector=" + std::to_string(port) + ", tuner=A";
    }
    if (is_rspdx(model_)) {
        int n = params_->devParams->rspDxParams.antennaSel;
        // Selector 0, 1 or 2 becomes A, B or C.
        if (n >= 0 && n <= 2) return std::string(1, static_cast<char>('A' + n));
        return "unknown (selector=" + std::to_string(n) + ")";
    }
    return "unknown (unsupported model)";
}

// Changes the parameter records only; while streaming, the caller must also send the matching
// update flags. The numbers mirror those antenna_selection() reads, so the two have to change
// together. A name that matches no test falls back to A.
void SdrRadio::write_antenna(const std::string& a) {
    auto& rx = *params_->rxChannelA;
    if (model_ == "RSP2") {
        rx.rsp2TunerParams.amPortSel = a == "HiZ" ? 1 : 0;
        rx.rsp2TunerParams.antennaSel = a == "B" ? 6 : 5;
    } else if (model_ == "RSPduo") {
        rx.rspDuoTunerParams.tuner1AmPortSel = a == "HiZ" ? 1 : 0;
    } else if (is_rspdx(model_)) {
        params_->devParams->rspDxParams.antennaSel = a == "B" ? 1 : a == "C" ? 2 : 0;
    }
}

std::string SdrRadio::antenna() const {
    std::string text = antenna_selection();
    // "HiZ, port=AM1, tuner=A" gives "HiZ". Without a comma find() returns npos and the whole text
    // is kept.
    return text.substr(0, text.find(','));
}

// The queue is kept by pointer and must outlive the stream.
void SdrRadio::start(SampleQueue& queue) {
    std::lock_guard lock(mutex_);
    // The queue and the stream state are set before init, because callbacks may begin before that
    // call returns.
    queue_ = &queue;
    suspect_ = false;
    suspect_run_ = 0;
    callbacks_.StreamACbFn = &SdrRadio::stream;
    callbacks_.StreamBCbFn = &SdrRadio::ignored_stream;
    callbacks_.EventCbFn = &SdrRadio::event;
    // The object itself is passed as context, which the static callbacks cast back. If this
    // throws, streaming_ stays false and a later stop does nothing.
    api_.check(api_.init(device_.dev, &callbacks_, this), "Start SDRplay stream");
    streaming_ = true;
}

void SdrRadio::stop() {
    std::lock_guard lock(mutex_);
    stop_locked();
}

// The caller holds mutex_. A repeated call returns at once, so the destructor may follow an
// explicit stop().
void SdrRadio::stop_locked() {
    if (!streaming_) return;
    sdrplay_api_ErrT error = api_.uninit(device_.dev);
    // Cleared even when the API reports an error, which is printed rather than thrown so that the
    // shutdown goes on.
    streaming_ = false;
    if (error != 0) say("Stop SDRplay stream: " + api_.error_text(error));
    report_glitches("since the last report");
}

// Prints the growth since the last report: a total of 7 with 5 already reported prints 2.
void SdrRadio::report_glitches(const char* period) {
    std::uint64_t now = glitches_.load();
    if (now > glitches_reported_) {
        std::uint64_t k = now - glitches_reported_;
        say("SDRplay stream: ignored " + std::to_string(k) + " bad sample counter" + (k == 1 ? "" : "s") +
            " from the radio " + period + " (no samples were lost)");
    }
    // Moved on even when nothing was printed, so a quiet minute starts a new period.
    glitches_reported_ = now;
    glitch_report_time_ = Clock::now();
}

void SdrRadio::report_health() {
    auto now = Clock::now();
    // The bound is one nanosecond short of a minute, so together with "greater than" a full 60
    // seconds is enough.
    if (now - glitch_report_time_ > std::chrono::nanoseconds(59999999999)) report_glitches("in the last minute");

    RFOverloadStatus status = overload_.status();
    // New overloads are announced at most once in five seconds. Those held back are not lost,
    // since the event count keeps the condition true until a message is allowed.
    if (status.events > overload_announced_events_ &&
        (!overload_message_time_ || now - *overload_message_time_ > std::chrono::nanoseconds(4999999999))) {
        say("RF overload detected (events=" + std::to_string(status.events) + "); reduce RF Gain");
        overload_announced_ = true;
        overload_message_time_ = now;
        overload_announced_events_ = status.events;
    }
    // The all-clear is printed only after a detection was printed, so the messages come in pairs.
    if (status.state == "clear" && overload_announced_) {
        say("RF overload cleared (events=" + std::to_string(status.events) + ")");
        overload_announced_ = false;
    }
}

void SdrRadio::fail_queue(const char* message) {
    // The queue is null until the first start().
    if (queue_) queue_->fail(message);
}

void SdrRadio::stream(short* xi, short* xq, sdrplay_api_StreamCbParamsT* params, unsigned int count,
                      unsigned int reset, void* context) {
    auto* radio = static_cast<SdrRadio*>(context);
    // An exception must not travel into the API's code that made the call, so it becomes a failed
    // queue.
    try {
        radio->on_stream(xi, xq, params, count, reset != 0);
    } catch (...) {
        radio->fail_queue("SDRplay stream callback failed");
    }
}

// Accepts the block's own counter as the new reference and expects the next block right after it.
// Without parameters the counter stays as it was, and an empty block changes nothing.
void SdrRadio::resynchronise(const sdrplay_api_StreamCbParamsT* params, unsigned int count) {
    if (params && count > 0) {
        next_counter_ = params->firstSampleNum + count;
        seen_samples_ = counter_valid_ = true;
    } else if (count > 0) {
        seen_samples_ = true;
    }
}

// Keeps two predictions until the next block decides. Expecting 1000 and receiving 5000 with 100
// samples, next_counter_ becomes 1100 (the old count was right) and jump_next_ becomes 5100 (the
// jump was real).
void SdrRadio::suspect_jump(std::uint32_t first, unsigned int count) {
    suspect_ = true;
    suspect_expected_ = next_counter_;
    suspect_received_ = first;
    jump_next_ = first + count;
    next_counter_ += count;
}

// Runs on the API's stream thread and takes no lock, as retune() waits for it while holding
// mutex_. Counter arithmetic is in unsigned 32 bits and wraps by itself.
void SdrRadio::on_stream(const short* xi, const short* xq, const sdrplay_api_StreamCbParamsT* params,
                         unsigned int count, bool reset) {
    // Stored before anything else, since retune() is waiting for it.
    if (params && params->rfChanged) rf_changed_.store(true);

    IQBlock block;
    block.raw_per_sample = 1;
    bool continue_time_line = false;
    // A counter gap of no stated size: the gap bit with the unstated bit.
    constexpr std::uint32_t sizeless_gap = iq_reason::counter_gap | iq_reason::unstated;

    if (reset) {
        // A reset before any samples is just the start of the stream, not a break in it.
        if (seen_samples_) {
            block.discontinuity = true;
            block.reasons |= iq_reason::driver_reset;
            suspect_ = false;
            suspect_run_ = 0;
        }
        resynchronise(params, count);
    } else if (!check_counters_ || !params || !counter_valid_) {
        // With checking off, no parameters or no reference yet, there is nothing to compare, so
        // the block is accepted as it comes.
        resynchronise(params, count);
    } else if (!suspect_) {
        std::uint32_t first = params->firstSampleNum;
        if (first == next_counter_) {
            next_counter_ += count;
        } else {
            // One odd counter is often a glitch of the driver: wait for the next block.
            suspect_jump(first, count);
            continue_time_line = true;
        }
    } else {
        // This block settles the doubt about the previous one.
        suspect_ = false;
        std::uint32_t first = params->firstSampleNum;
        if (first == next_counter_) {
            // The old count goes on, 1100 in the example, so the previous counter was merely wrong
            // and no samples are missing.
            glitches_.fetch_add(1);
            suspect_run_ = 0;
            next_counter_ += count;
        } else if (first == jump_next_) {
            // The new count goes on, 5100 in the example, so the jump was real. The break is
            // marked on this block, one later than the jump itself, because that one has already
            // been queued.
            suspect_run_ = 0;
            block.discontinuity = true;
            block.expected_counter = suspect_expected_;
            block.received_counter = suspect_received_;
            // Unsigned subtraction gives the size across a wrap as well: from 4294967290 to 10 is
            // 16. In the example it is 4000.
            std::uint32_t gap = suspect_received_ - suspect_expected_;
            // A difference that is negative as a signed number means the counter went backwards,
            // which tells nothing about how many samples are missing.
            if (static_cast<std::int32_t>(gap) >= 0) {
                block.reasons |= iq_reason::counter_gap;
                block.missing = gap;
            } else {
                block.reasons |= sizeless_gap;
            }
            resynchronise(params, count);
        } else if (++suspect_run_ <= 15) {
            // Neither prediction fits: the previous counter is written off as a glitch and this
            // one becomes the new suspect. Up to 15 such blocks in a row are tolerated.
            glitches_.fetch_add(1);
            suspect_jump(first, count);
            continue_time_line = true;
        } else {
            // The sixteenth misfit in a row ends the waiting. The count can no longer be trusted,
            // so a break of unknown size is reported and the block's own counter becomes the
            // reference.
            suspect_run_ = 0;
            block.discontinuity = true;
            block.reasons |= sizeless_gap;
            block.expected_counter = next_counter_;
            block.received_counter = first;
            resynchronise(params, count);
        }
    }

    // Block length in seconds: 6400 samples at 64000 per second last 0.1 s.
    const double span = count / iq_rate_;
    // Normally the block is taken to end now, so it began one span ago. A suspect block follows
    // straight on from the last one, as no gap has been established.
    block.time = continue_time_line ? next_time_ : iq_levels_now() - span;
    next_time_ = block.time + span;

    block.samples.resize(count);
    // Dividing by 32768 maps the 16-bit range to -1.0 up to just below 1.0.
    for (unsigned k = 0; k < count; ++k)
        block.samples[k] = {static_cast<float>(xi[k]) / 32768.0f, static_cast<float>(xq[k]) / 32768.0f};
    // Must come before the push, which moves the samples away.
    levels_.record(block.samples, next_time_);
    if (queue_) queue_->push(std::move(block));
}

void SdrRadio::event(int kind, int tuner, sdrplay_api_EventParamsT* params, void* context) {
    static_cast<SdrRadio*>(context)->on_event(kind, tuner, params);
}

void SdrRadio::on_event(int kind, int tuner, const sdrplay_api_EventParamsT* params) {
    switch (kind) {
        case sdrplay_api_DeviceRemoved:
        case sdrplay_api_DeviceFailure:
            fail_queue("SDRplay device removed or failed");
            break;
        case sdrplay_api_GainChange:
            // Changes of tuner B alone are ignored, as only tuner A is streamed. An event without
            // parameters is recorded as 60.
            if (tuner == sdrplay_api_Tuner_A || tuner == sdrplay_api_Tuner_Both)
                if_gain_.record(params ? params->gainParams.gRdB : 60);
            break;
        case sdrplay_api_PowerOverloadChange: {
            // Only the two known change types are recorded, but the acknowledgement below is sent
            // for every message, even one without parameters.
            if (params) {
                int change = params->powerOverloadParams.powerOverloadChangeType;
                if (change == sdrplay_api_Overload_Detected || change == sdrplay_api_Overload_Corrected)
                    overload_.record(change == sdrplay_api_Overload_Detected);
            }
            // The API holds further overload messages until this one is acknowledged.
            if (api_.update(device_.dev, tuner, sdrplay_api_Update_Ctrl_OverloadMsgAck, sdrplay_api_Update_Ext1_None) != 0)
                fail_queue("SDRplay overload acknowledgement failed");
            break;
        }
        default:
            break;
    }
}

std::unique_ptr<Radio> open_sdrplay(const Options& options) { return std::make_unique<SdrRadio>(options); }
