#pragma once
// A station for the window tests: a temporary home, the SDRplay stand-in listing two
// receivers (the first streaming a recording), and a session with the first one ticked.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/app.hpp"
#include "gui/support/process.hpp"
#include "gui/shell/entry.hpp"
#include "gui/selftest/harness.hpp"
#include "platform/program.hpp"
#include "support/standin_receivers.hpp"
#include "support/test_support.hpp"
#include "gui/selftest/sealed_desktop.hpp"

namespace gui_test {

using namespace testing_support;

inline std::string buffer_text(GtkTextBuffer* b) {
    GtkTextIter from, to;
    gtk_text_buffer_get_bounds(b, &from, &to);
    gchar* t = gtk_text_buffer_get_text(b, &from, &to, FALSE);
    std::string s = t;
    g_free(t);
    return s;
}

struct Station {
    harness::TemporaryHome home{"morlith-station"};
    std::filesystem::path dir = home.path();
    ScopedEnv script{"FAKE_SDRPLAY_SCRIPT", (dir / "script").string()};
    ScopedEnv journal{"FAKE_SDRPLAY_JOURNAL", (dir / "journal").string()};
    ScopedEnv usb{"MORLITH_USB_ROOT", (dir / "usb").string()};
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};
    std::string session_file = (dir / "station.conf").string();

    Station() {
        std::filesystem::create_directories(dir / "usb");
        std::filesystem::create_directories(dir / "work");
        write_file(dir / "script", "device hw=4 serial=DX1\ndevice hw=7 serial=DX2\nstream block=20000\n");
        launcher::SessionProfile s;
        s.values = {{"mode", "decoder"},          {"bands", "20"},
                    {"modes", "FT8"},             {"all-txt", (dir / "ALL.TXT").string()},
                    {"work-dir", (dir / "work").string()}, {"workers", "1"},
                    {"pskreporter", "false"},     {"wsprnet", "false"},
                    {"api-library", MORLITH_FAKE_SDRPLAY},
                    // No known-frequency windows: the engine stays light enough to keep up with
                    // its stand-in radio on a busy machine.
                    {"known-channels", "false"}};
        launcher::ReceiverProfile r;
        r.serial = "DX1";
        r.model = "RSPdx";
        r.enabled = true;
        // 2 MS/s on 14.076 MHz: the recording's rate, light enough for a busy machine.
        r.values = {{"backend", "sdrplay"}, {"api-library", MORLITH_FAKE_SDRPLAY}, {"sample-rate", "2000000"},
                    {"center-frequency", "14076000"}};
        s.receivers.push_back(r);
        launcher::save_session(session_file, s);
    }

    // Three receivers of the stand-in, on 20, 40 and 30 m, each with an engine of its own;
    // `values` added to the session's.
    void three_receivers(const launcher::Values& values = {}) {
        write_file(dir / "script", standin_script(3));
        launcher::SessionProfile s = launcher::load_session(session_file);
        for (const auto& [key, value] : values) s.values[key] = value;
        standin_receivers(s, {"20", "40", "30"}, MORLITH_FAKE_SDRPLAY);
        launcher::save_session(session_file, s);
    }

    // One FT8 period of "CQ K1ABC FN42" on 14.074 MHz, looped on every 15 s of UTC.
    void stream_recording() {
        auto made = platform::run_captured(
            {bin("morlith-iq-synth"), "--out", (dir / "ft8.iq").string(), "--iq-rate", "64000", "--center",
             "14076000", "--start-utc", "20250101_120000", "--seconds", "15", "--signal",
             "mode=FT8,dial=14074000,audio=1200,snr=-5,text=CQ K1ABC FN42"},
            {}, 60, nullptr, 1 << 20);
        harness::require(made.exit_code == 0, "the recording could not be made: " + made.output);
        write_file(dir / "script", "device hw=4 serial=DX1\ndevice hw=7 serial=DX2\nstream block=20000 file=" +
                                       (dir / "ft8.iq").string() + " file-rate=64000 align=15\n");
    }
};

// A desktop whose user reads each error a moment after it is shown.
struct ReadingDesktop : selftest::SealedDesktop {
    std::vector<std::string> errors;
    void error(GtkWindow*, const std::string& message, std::function<void()> read) override {
        errors.push_back(message);
        g_timeout_add(
            300,
            +[](gpointer d) -> gboolean {
                std::unique_ptr<std::function<void()>> read(static_cast<std::function<void()>*>(d));
                if (*read) (*read)();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(read)));
    }
};

// The window of a self-test run with the station's session opened.
inline void open_window(App& app, Station& station, const std::string& engine) {
    selftest::seal(app);
    app.supervisor().set_engine_program(engine);
    start_window(app, {station.session_file});
}

// Start, and wait until its profiles are written and its engines are being started.
inline void start(App& app) {
    app.supervisor().start();
    harness::wait_until([&] { return !app.operation().busy() && !app.supervisor().children().empty(); }, "Start started engines", 20);
}

inline bool contains(GtkTextBuffer* b, const std::string& text) { return buffer_text(b).find(text) != std::string::npos; }

inline pid_t engine_pid(App& app) {
    if (app.supervisor().children().empty() || !app.supervisor().children().front()->process) return 0;
    auto& process = *app.supervisor().children().front()->process;
    return process.reaped ? 0 : process.pid;
}

}  // namespace gui_test
