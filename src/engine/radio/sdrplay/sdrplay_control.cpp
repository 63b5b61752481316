// RADIO requests, live settings and RF retuning of the SDRplay radio.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "engine/radio/radio_settings.hpp"
#include "engine/radio/sdrplay/rf_gain.hpp"
#include "engine/radio/sdrplay/sdrplay_radio.hpp"

namespace {

const char* on_off(bool on) { return on ? "on" : "off"; }

bool starts_with(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

// Six decimals are always printed, so 1.5 reads "1.500000". A user's "1.5" would not match that
// text, which is why set() compares ppm as a number.
std::string ppm_text(double ppm) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", ppm);
    return text;
}

// Every parameter a live setting may write, to put back when the update is refused.
struct Snapshot {
    // Fields of every model are kept side by side, whichever receiver is in use. A new live
    // setting needs its field here as well, in both the constructor and restore(), or a refused
    // update would leave it changed. The tuned frequency is absent because retune() puts it back
    // itself.
    double ppm;
    int agc;
    int gain_reduction;
    unsigned char lna_state;
    int rsp2_port, rsp2_antenna, duo_port, dx_antenna;
    unsigned char rsp1a_notch, rsp1a_bias, rsp2_notch, rsp2_bias, duo_notch, duo_bias, duo_am_notch, dx_notch,
        dx_bias;

    // Needs non-null devParams and rxChannelA, which configure() has checked before any request
    // can arrive.
    explicit Snapshot(const sdrplay_api_DeviceParamsT& p) {
        const auto& d = *p.devParams;
        const auto& r = *p.rxChannelA;
        ppm = d.ppm;
        agc = r.ctrlParams.agc.enable;
        gain_reduction = r.tunerParams.gain.gRdB;
        lna_state = r.tunerParams.gain.LNAstate;
        rsp2_port = r.rsp2TunerParams.amPortSel;
        rsp2_antenna = r.rsp2TunerParams.antennaSel;
        duo_port = r.rspDuoTunerParams.tuner1AmPortSel;
        dx_antenna = d.rspDxParams.antennaSel;
        rsp1a_notch = d.rsp1aParams.rfNotchEnable;
        rsp1a_bias = r.rsp1aTunerParams.biasTEnable;
        rsp2_notch = r.rsp2TunerParams.rfNotchEnable;
        rsp2_bias = r.rsp2TunerParams.biasTEnable;
        duo_notch = r.rspDuoTunerParams.rfNotchEnable;
        duo_bias = r.rspDuoTunerParams.biasTEnable;
        duo_am_notch = r.rspDuoTunerParams.tuner1AmNotchEnable;
        dx_notch = d.rspDxParams.rfNotchEnable;
        dx_bias = d.rspDxParams.biasTEnable;
    }

    // Writes the parameter records only; the radio follows once the caller sends another update
    // with the same reason flags.
    void restore(sdrplay_api_DeviceParamsT& p) const {
        auto& d = *p.devParams;
        auto& r = *p.rxChannelA;
        d.ppm = ppm;
        r.ctrlParams.agc.enable = agc;
        r.tunerParams.gain.gRdB = gain_reduction;
        r.tunerParams.gain.LNAstate = lna_state;
        r.rsp2TunerParams.amPortSel = rsp2_port;
        r.rsp2TunerParams.antennaSel = rsp2_antenna;
        r.rspDuoTunerParams.tuner1AmPortSel = duo_port;
        d.rspDxParams.antennaSel = dx_antenna;
        d.rsp1aParams.rfNotchEnable = rsp1a_notch;
        r.rsp1aTunerParams.biasTEnable = rsp1a_bias;
        r.rsp2TunerParams.rfNotchEnable = rsp2_notch;
        r.rsp2TunerParams.biasTEnable = rsp2_bias;
        r.rspDuoTunerParams.rfNotchEnable = duo_notch;
        r.rspDuoTunerParams.biasTEnable = duo_bias;
        r.rspDuoTunerParams.tuner1AmNotchEnable = duo_am_notch;
        d.rspDxParams.rfNotchEnable = dx_notch;
        d.rspDxParams.biasTEnable = dx_bias;
    }
};

}  // namespace

// The live state is read back from the API's parameter records, with no second copy to keep in
// step. A notch or bias tee key is present only when the model has that field. The antenna is left
// out, so callers add or compare it separately.
SdrRadio::Settings SdrRadio::current_settings() const {
    const auto& d = *params_->devParams;
    const auto& r = *params_->rxChannelA;
    Settings s;
    s["agc"] = on_off(r.ctrlParams.agc.enable != 0);
    s["gain-reduction"] = std::to_string(r.tunerParams.gain.gRdB);
    s["lna-state"] = std::to_string(r.tunerParams.gain.LNAstate);
    s["ppm"] = ppm_text(d.ppm);
    if (auto* f = rf_notch_field()) s["rf-notch"] = on_off(*f != 0);
    if (auto* f = mw_notch_field()) s["mw-notch"] = on_off(*f != 0);
    if (auto* f = bias_t_field()) s["bias-t"] = on_off(*f != 0);
    return s;
}

// Answers one text request under mutex_, so a request cannot overlap start, stop or a retune. The
// private helpers it calls, set() among them, rely on that lock and must not take it again, since
// the mutex is not recursive.
std::string SdrRadio::control(const std::string& request) {
    std::lock_guard lock(mutex_);
    // Answered before the streaming test, so the model can be asked for while the receiver is
    // idle.
    if (request == "RADIO DEVICE") return "OK DEVICE SDRplay " + model_;
    if (!streaming_) throw std::runtime_error("SDRplay receiver is not streaming");
    if (request == "RADIO METER") {
        RadioMeterStatus status;
        status.levels = levels_.fast_status(iq_levels_now());
        status.overload = overload_.status();
        status.if_gain = if_gain_.status();
        status.tuner = TunerGainStatus{};
        return radio_meter_text(status);
    }
    if (request == "RADIO IFGAIN") return if_gain_status_text(if_gain_.status());
    if (request == "RADIO OVERLOAD") return overload_status_text(overload_.status());
    if (request == "RADIO LEVELS") return iq_levels_text(levels_.status(iq_levels_now(), false));
    if (request == "RADIO LEVELS RESET") return iq_levels_text(levels_.status(iq_levels_now(), true));
    if (request == "RADIO STATUS") {
        Settings s = current_settings();
        std::string a = antenna();
        // Only a real choice is reported. Texts such as "fixed (single input)" or "unknown
        // (selector=4)" are filtered out here, as they could not be sent back in a RADIO SET.
        if (starts_with(a, "A") || starts_with(a, "B") || starts_with(a, "C") || starts_with(a, "HiZ"))
            s["antenna"] = a;
        return "OK RADIO " + radio_settings_text(s);
    }
    // 10 is the length of "RADIO SET " with its trailing space, leaving just the key=value pairs.
    if (starts_with(request, "RADIO SET ")) return set(request.substr(10));
    throw std::runtime_error("Expected RADIO STATUS or RADIO SET key=value,...");
}

// Applies a group of settings as one step. Everything that can be refused is parsed and tested
// first, then the changed fields are written while reason flags are gathered, and a single update
// hands them to the API. If that update fails, the snapshot goes back. The caller holds mutex_ and
// has checked that the receiver is streaming.
std::string SdrRadio::set(const std::string& pairs) {
    const Settings requested = parse_radio_settings(pairs, false, false);
    const auto extras = radio_notches(model_);
    for (const char* key : {"rf-notch", "mw-notch"})
        if (requested.count(key) && !extras.count(key))
            throw std::runtime_error("Hardware notch is unavailable on " + model_);
    if (requested.count("bias-t") && !extras.count("bias-t"))
        throw std::runtime_error("The bias tee is unavailable on " + model_);

    // The request is laid over the present state, so a key that was not sent still has a valid
    // value to read below.
    const Settings current = current_settings();
    Settings merged = current;
    for (const auto& [key, value] : requested) merged[key] = value;
    // True only for a key that was sent with a text different from the present one; repeating a
    // setting therefore causes no update.
    auto changed = [&](const char* key) {
        auto r = requested.find(key);
        if (r == requested.end()) return false;
        auto c = current.find(key);
        return c == current.end() || c->second != r->second;
    };

    const std::string current_antenna = antenna();
    std::string target = current_antenna;
    if (auto r = requested.find("antenna"); r != requested.end()) {
        const std::string& a = r->second;
        // Models with a single input match none of these lines, so any antenna request is refused
        // for them, even one naming the input in use.
        bool offered = (model_ == "RSP2" && (a == "A" || a == "B" || a == "HiZ")) ||
                       (model_ == "RSPduo" && (a == "A" || a == "HiZ")) ||
                       (is_rspdx(model_) && (a == "A" || a == "B" || a == "C"));
        if (!offered) throw std::runtime_error("Antenna is not available on this receiver");
        target = a;
    }

    auto& d = *params_->devParams;
    auto& rx = *params_->rxChannelA;
    // The RF gain steps depend on model, frequency and antenna, so the table is taken for the
    // antenna about to be selected, not the present one.
    const auto steps = launcher::rf_gain_reductions(model_, rx.tunerParams.rfHz, target);
    // Checked even when lna-state was not sent: changing only the antenna can make the present
    // state invalid. With a table of 10 steps, states 0 to 9 pass and 10 is refused. Without a
    // table only the 0 to 27 range applies.
    const int lna = static_cast<int>(radio_number(merged["lna-state"], 0, 27, true));
    if (steps && lna >= static_cast<int>(steps->size()))
        throw std::runtime_error("RF gain state is unavailable for this frequency and antenna");

    // Read every value first so that a refused one leaves the parameters untouched.
    const bool gain = (requested.count("lna-state") && lna != rx.tunerParams.gain.LNAstate) || changed("gain-reduction");
    // Both gain fields are written together, so a request with only lna-state takes the present
    // reduction from merged. The 0 is a filler that is never written, because the write below
    // depends on the same flag.
    const int reduction = gain ? static_cast<int>(radio_number(merged["gain-reduction"], 20, 59, true)) : 0;
    const bool ppm_given = requested.count("ppm") > 0;
    const double ppm = ppm_given ? radio_number(merged["ppm"], -1000, 1000, false) : 0;

    // Taken after the last check that can refuse a value and before the first write, so it holds
    // the state the radio is running with.
    const Snapshot before(*params_);
    // Update flags come in two separate words: the RSPdx ones belong to the extension word, the
    // rest to the ordinary one. Mixing them would ask for a different update.
    unsigned reasons = 0;
    unsigned extension = 0;
    if (changed("agc")) {
        // Turning AGC on always selects the 50 Hz loop, while current_settings() reports any
        // non-zero mode as "on".
        rx.ctrlParams.agc.enable = merged["agc"] == "on" ? sdrplay_api_AGC_50HZ : sdrplay_api_AGC_DISABLE;
        reasons |= sdrplay_api_Update_Ctrl_Agc;
    }
    if (gain) {
        rx.tunerParams.gain.LNAstate = static_cast<unsigned char>(lna);
        rx.tunerParams.gain.gRdB = reduction;
        reasons |= sdrplay_api_Update_Tuner_Gr;
    }
    // Compared as numbers, so "1.5" against a stored 1.5 sends nothing.
    if (ppm_given && ppm != d.ppm) {
        d.ppm = ppm;
        reasons |= sdrplay_api_Update_Dev_Ppm;
    }
    // antenna() gives the bare name, so the comparison is between names such as "A" and "HiZ". On
    // the RSP2 write_antenna() sets both the port and the antenna selector, hence two flags.
    if (requested.count("antenna") && target != current_antenna) {
        write_antenna(target);
        if (model_ == "RSP2")
            reasons |= sdrplay_api_Update_Rsp2_AmPortSelect | sdrplay_api_Update_Rsp2_AntennaControl;
        else if (model_ == "RSPduo") reasons |= sdrplay_api_Update_RspDuo_AmPortSelect;
        else extension |= sdrplay_api_Update_RspDx_AntennaControl;
    }
    if (changed("rf-notch")) {
        *rf_notch_field() = merged["rf-notch"] == "on" ? 1 : 0;
        if (is_rsp1a(model_)) reasons |= sdrplay_api_Update_Rsp1a_RfNotchControl;
        else if (model_ == "RSP2") reasons |= sdrplay_api_Update_Rsp2_RfNotchControl;
        else if (model_ == "RSPduo") reasons |= sdrplay_api_Update_RspDuo_RfNotchControl;
        else extension |= sdrplay_api_Update_RspDx_RfNotchControl;
    }
    if (changed("bias-t")) {
        *bias_t_field() = merged["bias-t"] == "on" ? 1 : 0;
        if (is_rsp1a(model_)) reasons |= sdrplay_api_Update_Rsp1a_BiasTControl;
        else if (model_ == "RSP2") reasons |= sdrplay_api_Update_Rsp2_BiasTControl;
        else if (model_ == "RSPduo") reasons |= sdrplay_api_Update_RspDuo_BiasTControl;
        else extension |= sdrplay_api_Update_RspDx_BiasTControl;
    }
    // No model test is needed, because only the RSPduo offers mw-notch and the check at the top
    // has refused it elsewhere.
    if (changed("mw-notch")) {
        *mw_notch_field() = merged["mw-notch"] == "on" ? 1 : 0;
        reasons |= sdrplay_api_Update_RspDuo_Tuner1AmNotchControl;
    }

    // With no flag set the API is not called, and the request still succeeds.
    if (reasons != 0 || extension != 0) {
        sdrplay_api_ErrT error = api_.update(device_.dev, sdrplay_api_Tuner_A, reasons, extension);
        if (error != 0) {
            // The parameters go back first, then the same flags are sent again so that the radio
            // takes the old values for exactly the fields that were touched. If that fails too,
            // the radio's state is unknown and the sample queue is failed. The error reported to
            // the caller is the first one, also when the rollback worked.
            before.restore(*params_);
            if (api_.update(device_.dev, sdrplay_api_Tuner_A, reasons, extension) != 0)
                fail_queue("SDRplay live settings rollback failed");
            api_.check(error, "Apply live SDRplay settings");
        }
    }
    // Echoes the settings that were sent, not the full state; RADIO STATUS gives that.
    return "OK RADIO " + radio_settings_text(requested);
}

// Accepts 1 kHz through 2 GHz, both ends included. The finite test is needed for NaN, which would
// pass both range comparisons. The caller must hold mutex_.
void SdrRadio::validate_retune(double rf_hz) const {
    if (!streaming_ || !std::isfinite(rf_hz) || rf_hz < 1000 || rf_hz > 2e9)
        throw std::runtime_error("Invalid RF retune or receiver is not streaming");
    // A retune keeps the LNA state, so that state must exist in the table for the new frequency:
    // state 9 needs at least 10 steps.
    const auto steps = launcher::rf_gain_reductions(model_, rf_hz, antenna());
    if (steps && params_->rxChannelA->tunerParams.gain.LNAstate >= steps->size())
        throw std::runtime_error("Choose an RF Gain state available at the new frequency before retuning");
}

// Runs the same tests as retune() without touching the radio. The lock is released on return, so
// retune() tests again.
void SdrRadio::check_retune(double rf_hz) {
    std::lock_guard lock(mutex_);
    validate_retune(rf_hz);
}

// Polls every millisecond, for up to two seconds, for the flag that on_stream() sets when a block
// carries rfChanged. The caller holds mutex_ throughout, so the stream callback must never take
// that mutex, or the confirmation could not arrive.
bool SdrRadio::wait_rf_changed() {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (rf_changed_.load()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns normally only when the stream has confirmed the new frequency. On failure it asks for
// the previous one, waits for that to be confirmed as well, and throws in either case, so the
// caller knows the new frequency is not in use.
void SdrRadio::retune(double rf_hz) {
    std::lock_guard lock(mutex_);
    validate_retune(rf_hz);
    auto& tuner = params_->rxChannelA->tunerParams;
    // Asking for the present frequency leaves the stream and its queued samples alone.
    if (rf_hz == tuner.rfHz) return;
    const double previous = tuner.rfHz;

    // Cleared before the update is sent. A flag left from an earlier change would confirm too
    // soon, and clearing it afterwards could erase the real confirmation.
    rf_changed_.store(false);
    tuner.rfHz = rf_hz;
    if (api_.update(device_.dev, sdrplay_api_Tuner_A, sdrplay_api_Update_Tuner_Frf, sdrplay_api_Update_Ext1_None) == 0 &&
        wait_rf_changed()) {
        // Blocks still queued may hold samples from the old frequency, so they are dropped once
        // the change is confirmed.
        queue_->discard();
        return;
    }
    // Cleared again, so that a late confirmation of the failed attempt seen before this point is
    // not taken for the rollback's.
    rf_changed_.store(false);
    tuner.rfHz = previous;
    if (api_.update(device_.dev, sdrplay_api_Tuner_A, sdrplay_api_Update_Tuner_Frf, sdrplay_api_Update_Ext1_None) != 0 ||
        !wait_rf_changed())
        fail_queue("SDRplay retune could not confirm RF tuning or restore the previous frequency");
    queue_->discard();
    throw std::runtime_error("SDRplay retune failed; previous frequency requested");
}
