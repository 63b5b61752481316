#pragma once
// Real engines for the broker tests: a recording of a carrier 1500 Hz above a USB dial made
// by the test-signal tool, streamed in real time and in a loop by the fake rtl_tcp, either
// to an engine of the broker's own (its rtl_tcp is the fake, found first on PATH) or to a
// spotter engine the test runs with its control socket where the spotter keeps them.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/fake_rtl_tcp.hpp"
#include "support/test_support.hpp"

namespace broker_test {

using namespace testing_support;

// Writes the recording: `seconds` of IQ at `rate` around `centre` with a USB tone at
// dial + 1500 Hz.
inline void carrier_recording(const std::filesystem::path& file, int rate, double centre, double dial,
                              double seconds = 2) {
    platform::Child::Options options;
    options.merge_errors = true;
    auto r = platform::run_captured({bin("morlith-iq-synth"), "--out", file.string(), "--iq-rate", std::to_string(rate),
                                     "--center", std::to_string(static_cast<long long>(centre)), "--start-utc",
                                     "20261217_120000", "--seconds", std::to_string(seconds), "--noise-dbfs", "-60",
                                     "--analog",
                                     "mode=USB,freq=" + std::to_string(static_cast<long long>(dial)) +
                                         ",audio=1500,level=-20"},
                                    options, 120, nullptr, 1 << 20);
    if (r.exit_code != 0) throw std::runtime_error("iq synth failed: " + r.output);
}

// The spotter's own engine: a decoder engine with an FT8 decoder at 14.074 MHz and its
// control socket where the desktop program's engines keep theirs.
class SpotterEngine {
public:
    explicit SpotterEngine(const TempDir& dir) : fake_(dir, settings(dir)) {
        const int rate = 250000;
        carrier_recording(dir / "spotter.iq", rate, 14076000, 14074000);
        const int port = fake_.start(rate);
        socket_ = (platform::control_socket_folder() / "engine-1.sock").string();
        std::filesystem::create_directories(platform::control_socket_folder());
        std::filesystem::create_directories(dir / "work");
        platform::Child::Options options;
        options.input = true;
        options.merge_errors = true;
        engine_ = platform::Child::start(
            {bin("morlith"), "--config", "/dev/null", "--mode", "decoder", "--frequencies", "FT8:14.074M",
             "--center-frequency", "14076000", "--sample-rate", std::to_string(rate), "--backend", "rtl-sdr",
             "--rtl-host", "127.0.0.1", "--rtl-port", std::to_string(port), "--audio-control", socket_, "--all-txt",
             (dir / "engine-all.txt").string(), "--work-dir", (dir / "work").string(), "--workers", "1",
             "--no-daemon"},
            options);
        drain_ = std::thread([this] {
            char buffer[4096];
            while (engine_->read_some(buffer, sizeof buffer, -1) > 0) {
            }
        });
    }
    ~SpotterEngine() {
        engine_->close_stdin();
        engine_->wait();
        drain_.join();
    }
    const std::string& socket() const { return socket_; }

private:
    static std::string settings(const TempDir& dir) {
        return "iq=" + (dir / "spotter.iq").string() + "\nformat=s16\nloop=yes\npace=realtime";
    }
    FakeRtlTcp fake_;
    std::string socket_;
    std::unique_ptr<platform::Child> engine_;
    std::thread drain_;
};

}  // namespace broker_test
