// The program's live-audio self-test under Xvfb against a real engine. A small relay stands
// in front of the engine's control socket only for what no engine answers: five meter
// snapshots in a fixed order and a refused LNA state; everything else reaches the engine.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/live/control_client.hpp"
#include "engine/radio/meters.hpp"
#include "gui/listening/live_engine.hpp"
#include "support/capture.hpp"
#include "tests/gui/shell/program_fixture.hpp"

namespace {

using namespace testing_support;

RadioMeterStatus snapshot(const char* overload, std::uint64_t events) {
    RadioMeterStatus s;
    s.levels.state = "ready";
    s.levels.rms = 0.25;
    s.levels.hold = 0.75;
    s.levels.peak = 0.5;
    s.levels.samples = 100000;
    s.overload.state = overload;
    s.overload.events = events;
    s.if_gain.state = "ready";
    s.if_gain.reduction = 41;
    return s;
}

class Relay {
public:
    Relay(std::string path, std::string engine) : path_(std::move(path)), engine_(std::move(engine)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("the relay socket could not be opened");
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int meters() const { return meters_; }
    // A new run of the scenario asks for the snapshots from the first again.
    void restart() { meters_ = 0; }

private:
    std::string answer(const std::string& request) {
        if (request == "RADIO METER") {
            switch (meters_++) {
                case 0: return radio_meter_text(snapshot("detected", 1));
                case 1: return radio_meter_text(snapshot("clear", 7));
                case 2: return "ERROR Receiver status failed";
                default: {
                    RadioMeterStatus s = snapshot("unavailable", 0);
                    return radio_meter_text(s);
                }
            }
        }
        if (request.rfind("RADIO SET", 0) == 0 && request.find("lna-state=2") != std::string::npos)
            return "ERROR The receiver refused LNA state 2";
        try {
            return audio_request(engine_, request, 10000);
        } catch (const std::exception& e) {
            return std::string("ERROR ") + e.what();
        }
    }
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string request;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(c, buffer, sizeof buffer)) > 0) request.append(buffer, static_cast<std::size_t>(n));
            std::string reply = answer(request);
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }
    std::string path_, engine_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> meters_{0};
    std::thread thread_;
};

TEST(LiveAudioProgram, TelemetryLiveSettingsAudioChannelAndConsoleOnARealEngine) {
    TempDir dir;
    listening_test::LiveEngine engine(dir.path(), "14175000", "FT8:14.074M", false);
    ASSERT_TRUE(eventually([&] {
        try {
            return audio_request(engine.socket(), "STATUS", 2000).rfind("OK", 0) == 0;
        } catch (...) {
            return false;
        }
    }, std::chrono::seconds(60))) << engine.output();
    Relay relay((dir / "relay.sock").string(), engine.socket());
    const std::string console_shot = (dir / "console.png").string(), level_shot = (dir / "level.png").string();
    ScopedEnv socket("TELLOMAR_GUI_AUDIO_SOCKET", (dir / "relay.sock").string());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string()), state("XDG_STATE_HOME", (dir / "state").string()),
        data("XDG_DATA_HOME", (dir / "data").string());
    ScopedEnv console("TELLOMAR_GUI_CONSOLE_SCREENSHOT", console_shot), level("TELLOMAR_GUI_LEVEL_SCREENSHOT", level_shot);
    ScopedEnv expected("TELLOMAR_GUI_HISTORY_EXPECTED", std::string("1"));
    // Its own temporary folder, to see that it leaves nothing there.
    std::filesystem::create_directories(dir / "tmp");
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    // The user's own session and history, which the scenario must never touch.
    const auto mine = gui_test::UserFiles::seed();
    // Twice in a row: the second run finds what the first found.
    for (int run = 0; run < 2; ++run) {
        relay.restart();
        auto r = run_separately(dir.path(), {xvfb_run(), "-a", "-s", "-screen 0 1920x1080x24", bin("morlith-gui"),
                                             "--self-test-live-audio"},
                                240);
        EXPECT_EQ(r.code, 0) << run << ": " << r.out << r.err;
        // One observation written by the scenario into its own state folder, restored with its 6 m band.
        EXPECT_TRUE(r.out.starts_with("Restored 1 historical observations in ")) << r.out << r.err;
        EXPECT_TRUE(
            r.out.ends_with(" seconds\nGUI live add/remove, counters and background historical restore passed\n"))
            << r.out;
        EXPECT_TRUE(mine.kept()) << run;
        for (const auto& left : std::filesystem::directory_iterator(dir / "tmp"))
            ADD_FAILURE() << run << ": left " << left.path();
    }
    // Five polls answered in order; the one of the window closed at once may never go out.
    EXPECT_GE(relay.meters(), 5);
    for (const auto& shot : {level_shot, console_shot}) {
        GError* error = nullptr;
        GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), &error);
        ASSERT_NE(image, nullptr) << shot << ": " << (error ? error->message : "");
        EXPECT_GT(gdk_pixbuf_get_width(image), 800);
        g_object_unref(image);
    }
    if (const char* keep = std::getenv("MORLITH_KEEP_SCREENSHOT")) {
        std::filesystem::copy_file(level_shot, std::string(keep) + "-level.png",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(console_shot, std::string(keep) + "-console.png",
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
