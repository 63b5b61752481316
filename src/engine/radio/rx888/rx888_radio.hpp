#pragma once
// The RX-888 MKII on the libusb route: raw 16-bit ADC blocks of 131072 values into the
// engine's SampleQueue, the unit programmed by vendor requests, the stream resumed after
// stalls and replugs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/radio/iq_levels.hpp"
#include "engine/radio/meters.hpp"
#include "engine/radio/radio.hpp"
#include "engine/radio/rx888/usb.hpp"

class Rx888Radio;

// Opens, identifies and programs the unit the options select; prints the start-up line.
std::unique_ptr<Radio> open_rx888(const Options& options);

// Throws unless `center` keeps the capture inside the first Nyquist band.
double rx888_check_center(double adc, double center, double rate);
// The VGA code for a requested gain, and the gain that code applies.
unsigned rx888_vga_code(double gain);
double rx888_vga_gain(unsigned code);

class Rx888Radio : public Radio {
public:
    static constexpr std::size_t block_samples = 131072;
    static constexpr std::size_t block_bytes = 2 * block_samples;
    static constexpr int transfer_count = 32;

    explicit Rx888Radio(const Options& options);
    ~Rx888Radio() override;

    void start(SampleQueue& queue) override;
    void stop() override;
    double sample_rate() const override { return adc_clock_ / decimation_; }
    double offset() const override { return center_offset_; }
    double capture_center(double requested) const override;
    std::shared_ptr<RawSpectrum> raw_spectrum(std::uint64_t frame, std::string& text) override;
    void check_retune(double center) override;
    void retune(double center) override;
    std::string control(const std::string& request) override;
    void report_health() override;

    // The most raw blocks the radio may hold.
    std::uint64_t backlog_limit() const { return backlog_limit_; }

    struct Raw {
        std::vector<std::int16_t> samples;
        double time = 0;
        std::uint64_t generation = 0;
        std::uint64_t missing = 0;
    };
    struct Transfer {
        Rx888Radio* owner = nullptr;
        libusb_transfer* transfer = nullptr;
        std::vector<unsigned char> buffer;
        std::atomic<bool> in_flight{false};
    };

private:
    friend struct Rx888Access;
    static void completed(libusb_transfer* transfer);

    void open_device_once();
    void close_device();
    void configure();
    int vendor_request(std::uint8_t request, std::uint16_t value, std::uint16_t index, unsigned char* data,
                       std::uint16_t length, unsigned timeout);
    void control_write(std::uint8_t request, std::uint32_t value);
    void argument(std::uint16_t number, std::uint16_t value);
    bool probe();
    std::string firmware_path() const;

    void submit_all(const char* what);
    void cancel_and_drain();
    void event_loop();
    void feed_loop();
    void fail(const char* text);
    bool recover();
    bool reopen(double window);
    void start_recovery(const std::exception& error);
    void free_transfers();

    Usb usb_;
    Handle device_;
    Options options_;
    double adc_clock_ = 0;
    double nominal_clock_ = 0;
    double tuned_center_ = 0;
    double center_offset_ = 0;
    double attenuation_ = 0;
    double vga_gain_ = 0;
    double requested_gain_ = 0;
    unsigned decimation_ = 2;
    std::string serial_;
    SampleQueue* queue_ = nullptr;

    IQLevelMonitor levels_;
    RFOverloadMonitor overload_;
    std::uint64_t clean_samples_ = 0;
    bool overloaded_ = false, clear_reported_ = false;
    std::uint64_t announced_events_ = 0;
    bool overload_announced_ = false, announced_once_ = false;
    std::chrono::steady_clock::time_point last_announcement_{};

    std::atomic<bool> stopped_{true}, failed_{false}, recovering_{false}, streaming_{false};
    std::atomic<const char*> fault_reason_{""};

    std::thread usb_thread_, feed_thread_;
    std::mutex raw_lock_, feed_lock_, control_lock_;
    std::condition_variable raw_ready_;
    std::deque<Raw> raw_queue_;
    std::vector<std::vector<std::int16_t>> pool_;
    std::uint64_t owned_blocks_ = 0;
    std::vector<std::unique_ptr<Transfer>> transfers_;
    std::atomic<int> in_flight_{0};

    std::uint64_t raw_counter_ = 0, missing_raw_ = 0, good_transfers_ = 0, deepest_ = 0;
    double longest_gap_ms_ = 0;
    bool pending_discontinuity_ = false, loss_counted_ = false;
    double lost_output_ = 0;
    std::uint64_t unreported_dropped_ = 0;
    std::atomic<std::uint64_t> generation_{0};  // read by the callback, bumped under feed_lock
    double time_base_ = 0;
    std::chrono::steady_clock::time_point first_good_{}, last_good_{}, last_drop_report_{};

    std::shared_ptr<RawSpectrum> engine_;
    double bin_step_ = 1.0;
    std::uint64_t backlog_limit_ = 64;
};

namespace rx888_detail {
// The backlog bound: at least 64 blocks, at most the buffer rule, a sixteenth of the
// physical memory and 1 GiB of blocks.
std::uint64_t backlog_blocks(double nominal_clock, double buffer_seconds, std::uint64_t physical_bytes);
}  // namespace rx888_detail
