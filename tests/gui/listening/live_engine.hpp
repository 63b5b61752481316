#pragma once
// A real engine for the listening tests: the SDRplay stand-in streams a recording around
// 20 m (RTTY and CW of W1AW, an upper-sideband voice and a carrier near 14.25 MHz) at 2 MS/s,
// and the engine answers on its control socket. Its audio goes to ALSA's null device through
// the temporary home's ~/.asoundrc.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace listening_test {

using namespace testing_support;

// The 20 m recording (15 s at 500 kS/s around 14.175 MHz, starting 2026-10-18 07:00:00 UTC).
inline void make_recording(const std::filesystem::path& path) {
    platform::Child::Options quiet;
    quiet.merge_errors = true;
    auto made = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", path.string(), "--iq-rate", "500000", "--center", "14175000",
         "--start-utc", "20261018_070000", "--seconds", "15", "--noise-dbfs", "-50", "--signal",
         "mode=RTTY,dial=14079000,audio=1500,snr=25,text=RYRYRY CQ CQ DE DL1ABC DL1ABC K", "--signal",
         "mode=CW,dial=14046700,audio=700,snr=25,text=CQ CQ DE W1AW W1AW K", "--analog",
         "mode=USB,freq=14250000,audio=1200,level=-25", "--signal", "mode=CARRIER,dial=14252000,audio=1000,snr=30"},
        quiet, 120, nullptr, 1 << 20);
    if (made.exit_code != 0) throw std::runtime_error("the recording could not be made: " + made.output);
}

class LiveEngine {
public:
    // `centre` the capture centre and `decoder` an FT8 channel inside it; a second engine of a
    // test passes its own folder, centre and channel. Without the known channels (RTTY, CW and
    // the rest) the engine is lighter.
    LiveEngine(const std::filesystem::path& dir, const std::string& centre = "14175000",
               const std::string& decoder = "FT8:14.074M", bool known_channels = true)
        : home_("HOME", dir.string()),
          script_("FAKE_SDRPLAY_SCRIPT", (dir / "sdrplay-script").string()),
          journal_("FAKE_SDRPLAY_JOURNAL", (dir / "sdrplay-journal").string()),
          offline_("MORLITH_CALLSIGN_OFFLINE", std::string("1")) {
        write_file(dir / ".asoundrc", "pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
        make_recording(dir / "20m.iq");
        write_file(dir / "sdrplay-script", "device hw=4 serial=DX1\nstream block=20000 file=" + (dir / "20m.iq").string() +
                                               " file-rate=500000\n");
        std::filesystem::create_directories(dir / "work");
        socket_ = (dir / "engine.sock").string();
        platform::Child::Options options;
        options.input = true;
        options.merge_errors = true;
        std::vector<std::string> argv = {
            bin("morlith"), "--config", "/dev/null", "--api-library", MORLITH_FAKE_SDRPLAY, "--mode", "decoder",
            "--frequencies", decoder, "--center-frequency", centre, "--sample-rate", "2000000", "--audio-control",
            socket_, "--all-txt", (dir / "ALL.TXT").string(), "--work-dir", (dir / "work").string(), "--workers", "1",
            "--signal-journal", "off", "--no-daemon"};
        // Only the windows of the recording's modes: all of them would keep several cores busy.
        if (known_channels) argv.insert(argv.end(), {"--known-channels", "--known-modes", "cw,rtty"});
        engine_ = platform::Child::start(argv, options);
        drain_ = std::thread([this] {
            char buffer[4096];
            int n;
            while ((n = engine_->read_some(buffer, sizeof buffer, -1)) > 0) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~LiveEngine() {
        engine_->close_stdin();
        engine_->wait();
        drain_.join();
    }
    const std::string& socket() const { return socket_; }
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    ScopedEnv home_, script_, journal_, offline_;
    std::string socket_;
    std::unique_ptr<platform::Child> engine_;
    std::thread drain_;
    std::mutex mutex_;
    std::string output_;
};

}  // namespace listening_test
