#pragma once
// The SDRplay radio: one receiver of the vendor's API, streaming tuner A. Private to the
// SDRplay backend; the engine sees it only as a Radio (open_sdrplay).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/radio/iq_levels.hpp"
#include "engine/radio/meters.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/sdrplay/sdrplay_api.hpp"

struct Options;

// Models that share their parameter records with another.
inline bool is_rspdx(const std::string& model) { return model == "RSPdx" || model == "RSPdxR2"; }
inline bool is_rsp1a(const std::string& model) { return model == "RSP1A" || model == "RSP1B"; }

// The switchable hardware extras a model offers: "rf-notch", "mw-notch", "bias-t".
std::set<std::string> radio_notches(const std::string& model);

class SdrRadio final : public Radio {
public:
    explicit SdrRadio(const Options& options);
    ~SdrRadio() override;

    void start(SampleQueue& queue) override;
    void stop() override;
    double sample_rate() const override { return iq_rate_; }
    double offset() const override { return offset_; }
    std::string control(const std::string& request) override;
    void check_retune(double rf_hz) override;
    void retune(double rf_hz) override;
    void report_health() override;
    std::uint64_t counter_glitches() const override { return glitches_.load(); }

private:
    using Clock = std::chrono::steady_clock;
    using Settings = std::map<std::string, std::string>;

    static void stream(short* xi, short* xq, sdrplay_api_StreamCbParamsT* params, unsigned int count,
                       unsigned int reset, void* context);
    static void ignored_stream(short*, short*, sdrplay_api_StreamCbParamsT*, unsigned int, unsigned int, void*) {}
    static void event(int kind, int tuner, sdrplay_api_EventParamsT* params, void* context);

    void configure(const Options& options);
    void on_stream(const short* xi, const short* xq, const sdrplay_api_StreamCbParamsT* params,
                   unsigned int count, bool reset);
    void on_event(int kind, int tuner, const sdrplay_api_EventParamsT* params);
    void resynchronise(const sdrplay_api_StreamCbParamsT* params, unsigned int count);
    void suspect_jump(std::uint32_t first, unsigned int count);
    void stop_locked();
    void report_glitches(const char* period);
    void fail_queue(const char* message);

    // The model's field of each switchable extra, or null when it has none.
    unsigned char* rf_notch_field() const;
    unsigned char* mw_notch_field() const;
    unsigned char* bias_t_field() const;
    // The antenna as the parameters select it ("A, port=AM2", "fixed (single input)", ...).
    std::string antenna_selection() const;
    // Selects antenna A, B, C or HiZ of a model that offers it.
    void write_antenna(const std::string& a);
    // The antenna text up to its first comma.
    std::string antenna() const;
    Settings current_settings() const;
    std::string set(const std::string& pairs);
    void validate_retune(double rf_hz) const;
    bool wait_rf_changed();

    SdrApi api_;
    std::string model_;
    std::string serial_;
    std::string antenna_text_;
    sdrplay_api_DeviceT device_{};
    bool selected_ = false;
    sdrplay_api_DeviceParamsT* params_ = nullptr;
    sdrplay_api_CallbackFnsT callbacks_{};
    SampleQueue* queue_ = nullptr;

    double offset_ = 0;
    double iq_rate_ = 64000;
    bool streaming_ = false;
    std::atomic<bool> rf_changed_{false};
    bool check_counters_ = false;

    // Stream state, touched only by the API's stream thread (and start, before it runs).
    bool seen_samples_ = false;
    bool counter_valid_ = false;
    std::uint32_t next_counter_ = 0;
    bool suspect_ = false;
    int suspect_run_ = 0;
    std::uint32_t suspect_expected_ = 0;
    std::uint32_t suspect_received_ = 0;
    std::uint32_t jump_next_ = 0;
    double next_time_ = 0;

    std::atomic<std::uint64_t> glitches_{0};
    std::uint64_t glitches_reported_ = 0;
    Clock::time_point glitch_report_time_ = Clock::now();

    std::mutex mutex_;  // start, stop, control and retune

    RFOverloadMonitor overload_;
    std::uint64_t overload_announced_events_ = 0;
    bool overload_announced_ = false;
    std::optional<Clock::time_point> overload_message_time_;
    IQLevelMonitor levels_;
    IFGainMonitor if_gain_;
};
