// Receiver discovery through real listings of the engine program (the SDRplay stand-in
// behind it), scripted stand-ins only for a listing that hangs or fails, and the debounce
// of USB plug events.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "station.hpp"
#include "support/usb_fixture.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/shell/self_test_port.hpp"
#include "vellix/settings/gui.hpp"
#include "gui/support/texts.hpp"

namespace {

using namespace gui_test;

std::string label_text(GtkWidget* w) {
    return GTK_IS_BUTTON(w) ? gtk_button_get_label(GTK_BUTTON(w)) : gtk_label_get_text(GTK_LABEL(w));
}

void wait_for_listing(App& app) {
    harness::wait_until([&] { return !app.operation().busy() && !app.discovery().listing_process(); }, "the listing ended", 30);
}

std::string stand_in(Station& station, const std::string& name, const std::string& body) {
    std::string path = (station.dir / name).string();
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// A listing makes the SDR Config cards one a turn; its operation ends only once every
// card is there, so whoever waits for the listing finds each receiver's settings.
TEST(Discovery, TheListingEndsWhenEveryCardIsMade) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto& area = app.pages().area();
    app.discovery().refresh_devices(45000);
    bool pending_seen = false, ended_early = false;
    std::string said_failed;  // what the line under Start said while the listing that worked ended
    const gint64 began = g_get_monotonic_time();
    while ((app.operation().busy() || app.discovery().listing_process()) &&
           g_get_monotonic_time() - began < 30'000'000) {
        g_main_context_iteration(nullptr, TRUE);
        pending_seen = pending_seen || area.cards_pending();
        ended_early = ended_early || (!app.operation().busy() && area.cards_pending());
        GtkWidget* status = app.supervisor().status_label();
        if (gtk_widget_get_visible(status) && said_failed.empty()) said_failed = label_text(status);
    }
    EXPECT_EQ(said_failed, "");
    ASSERT_FALSE(app.operation().busy());
    EXPECT_TRUE(pending_seen);
    EXPECT_FALSE(ended_early);
    EXPECT_FALSE(area.cards_pending());
    ASSERT_EQ(area.receivers.size(), 2u);
    for (const auto& r : area.receivers) EXPECT_EQ(area.receiver_widgets.count(r.serial), 1u) << r.serial;
    EXPECT_TRUE(std::regex_match(label_text(area.devices_label), std::regex("Checked .* · 2 receivers")))
        << label_text(area.devices_label);
}

TEST(Discovery, ListsTheStandInReceiversAndMergesThem) {
    Station station;
    // The files it writes are the owner's alone whatever the umask.
    const mode_t umask_before = ::umask(022);
    App app;
    open_window(app, station, bin("morlith"));
    app.discovery().refresh_devices(45000);
    EXPECT_EQ(label_text(app.pages().area().refresh_button), "Refreshing…");
    wait_for_listing(app);
    EXPECT_TRUE(std::regex_match(label_text(app.pages().area().devices_label),
                                 std::regex("Checked [0-9]{2}:[0-9]{2}:[0-9]{2} · 2 receivers")))
        << label_text(app.pages().area().devices_label);
    EXPECT_FALSE(app.discovery().failed());
    ASSERT_EQ(app.pages().area().receivers.size(), 2u);
    EXPECT_EQ(app.pages().area().receivers[0].serial, "DX1");
    EXPECT_TRUE(app.pages().area().receivers[0].enabled);
    EXPECT_EQ(app.pages().area().receivers[1].serial, "DX2");
    EXPECT_FALSE(app.pages().area().receivers[1].enabled);
    EXPECT_TRUE(contains(app.logs().buffer(3), "Device list refreshed. Busy receivers are shown without interrupting reception."));
    std::string journal = read_file(launcher::state_path("settings.log"));
    EXPECT_NE(journal.find("Z RSPdxR2 · DX2: listed for the first time; created with the defaults\n"), std::string::npos)
        << journal;
    const std::string report_path = (std::filesystem::path(support_gui::local_folder()) / "discovery.txt").string();
    std::string report = read_file(report_path);
    for (const std::string& path : {launcher::state_path("settings.log"), report_path}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
    ::umask(umask_before);
    EXPECT_NE(report.find(" --list-devices\nResult: exit code 0\n--- output ---\n0: RSPdx serial=DX1 available=1"),
              std::string::npos)
        << report;
    // The button comes back no sooner than 400 ms after the press.
    harness::wait_until([&] { return label_text(app.pages().area().refresh_button) == "Refresh receivers"; }, "button restored", 2);
}

// A session given with --config that does not load (audio mode with a decoder's option):
// its error is shown, and once the user has read it the window's first listing runs
// instead of being refused as busy for good.
TEST(Discovery, TheFirstListingRunsOnceTheFailedSessionsErrorIsRead) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values["mode"] = "audio";
    const std::string failing = (station.dir / "audio.conf").string();
    launcher::save_session(failing, s);
    App app;
    auto desktop = std::make_unique<ReadingDesktop>();
    ReadingDesktop& reading = *desktop;
    app.use_desktop(std::move(desktop));
    app.supervisor().set_engine_program(bin("morlith"));
    start_window(app, {failing});
    ASSERT_EQ(reading.errors.size(), 1u);
    EXPECT_TRUE(reading.errors[0].starts_with("The settings in " + failing +
                                              " could not be used: Decoder options require --mode decoder"))
        << reading.errors[0];
    ASSERT_TRUE(app.operation().busy());
    // What the window does once it is on screen: its first listing.
    app.discovery().refresh_devices(45000);
    harness::wait_until([&] { return app.discovery().listings_started() == 1; }, "the first listing started", 30);
    wait_for_listing(app);
    // The listing ran through (without the failed session the stand-in's library is not named).
    EXPECT_TRUE(std::regex_match(label_text(app.pages().area().devices_label),
                                 std::regex("Checked [0-9]{2}:[0-9]{2}:[0-9]{2} · .*")))
        << label_text(app.pages().area().devices_label);
    EXPECT_FALSE(app.discovery().last_listing().time.empty());
}

TEST(Discovery, AReceiverListedLaterStartsFromTheDefaultsForNewReceivers) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto& defaults = app.pages().area().default_widgets;
    ASSERT_TRUE(defaults.count("ppm") && defaults.count("agc") && defaults.count("usb-mode"));
    // The defaults card shows the gains a receiver card leaves to its level panel.
    EXPECT_TRUE(gtk_widget_get_visible(gtk_widget_get_parent(defaults.at("lna-state"))));
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(defaults.at("ppm")), 2.5);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(defaults.at("agc")), FALSE);
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(defaults.at("usb-mode")), "bulk");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(defaults.at("sample-rate")), "2048000");
    auto shared = app.pages().area().session().values;
    EXPECT_EQ(shared.at("ppm"), "2.5");
    EXPECT_EQ(shared.at("agc"), "off");
    EXPECT_EQ(shared.at("usb-mode"), "bulk");
    EXPECT_EQ(shared.at("sample-rate"), "2048000");
    EXPECT_EQ(shared.count("antenna"), 0u);  // empty: not stored

    app.discovery().refresh_devices(45000);
    wait_for_listing(app);
    ASSERT_EQ(app.pages().area().receivers.size(), 2u);
    // DX2 is new: it takes the defaults, except what a new receiver leaves to Automatic.
    auto saved = [] {
        try {
            return launcher::load_session(launcher::config_path("session.conf"));
        } catch (const std::exception&) {
            return launcher::SessionProfile();
        }
    };
    app.sessions().remember_session();
    harness::wait_until([&] { return saved().receivers.size() == 2; }, "the session was saved with both receivers", 10);
    auto session = saved();
    const auto& fresh = session.receivers[1];
    ASSERT_EQ(fresh.serial, "DX2");
    EXPECT_EQ(fresh.values.at("ppm"), "2.5");
    EXPECT_EQ(fresh.values.at("agc"), "off");
    EXPECT_EQ(fresh.values.at("usb-mode"), "");
    EXPECT_EQ(fresh.values.at("sample-rate"), "");
    // The defaults leave the input to the API, which takes A: the new card names it.
    EXPECT_EQ(fresh.values.at("antenna"), "A");
    // DX1 was in the session already: its own values stay, Automatic included.
    EXPECT_EQ(session.receivers[0].values.at("ppm"), "0");
    EXPECT_EQ(session.receivers[0].values.at("sample-rate"), "2000000");
    EXPECT_EQ(session.receivers[0].values.at("usb-mode"), "");
    EXPECT_EQ(session.values.at("ppm"), "2.5");
    // Opening the saved session puts the defaults back on the card.
    App again;
    selftest::seal(again);
    again.supervisor().set_engine_program(bin("morlith"));
    start_window(again, {launcher::config_path("session.conf")});
    EXPECT_EQ(again.pages().area().default_values().at("ppm"), "2.5");
    EXPECT_EQ(again.pages().area().default_values().at("usb-mode"), "bulk");
    EXPECT_EQ(again.pages().area().default_values().at("agc"), "off");
}

TEST(Discovery, RtlSdrDonglesFromTheUsbTree) {
    Station station;
    ScopedEnv libusb("LD_LIBRARY_PATH", fake_libusb_folder(station.dir));
    add_usb_device(station.dir / "usb", {.location = "1-4.2", .serial = "SDR1", .product = "Blog V4",
                                         .manufacturer = "RTLSDRBlog", .driver = "dvb_usb_rtl28xxu", .devnum = 5});
    add_usb_device(station.dir / "usb", {.location = "2-1", .product_id = "2832", .serial = "00000001",
                                         .product = "RTL2838UHIDIR", .driver = "usbfs", .bus = 2, .devnum = 3});
    App app;
    open_window(app, station, bin("morlith"));
    app.discovery().refresh_devices(45000);
    wait_for_listing(app);
    EXPECT_TRUE(std::regex_match(label_text(app.pages().area().devices_label),
                                 std::regex("Checked [0-9]{2}:[0-9]{2}:[0-9]{2} · 4 receivers")))
        << label_text(app.pages().area().devices_label);
    ASSERT_EQ(app.pages().area().receivers.size(), 4u);
    auto& dongle = app.pages().area().receivers[2];
    EXPECT_EQ(dongle.serial, "SDR1");
    EXPECT_EQ(dongle.values.at("backend"), "rtl-sdr");
    EXPECT_EQ(dongle.values.at("agc"), "on");
    EXPECT_EQ(dongle.values.at("ppm"), "0");
    EXPECT_EQ(dongle.values.count("lna-state"), 0u);
    EXPECT_TRUE(dongle.available);
    EXPECT_FALSE(app.pages().area().receivers[3].available);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(app.pages().area().receiver_ticks.at("00000001"))),
                 "4 · RTL-SDR (RTL2838UHIDIR) · 00000001 · busy");
    const std::string note = "The RTL-SDR (RTL2838UHIDIR) 00000001 is in use by another program. Close other SDR "
                             "programs and press Refresh receivers.";
    EXPECT_TRUE(contains(app.logs().buffer(3), "Receiver check: " + note));
    EXPECT_NE(std::string(gtk_label_get_text(GTK_LABEL(app.pages().area().receiver_warning))).find(note), std::string::npos);
    EXPECT_TRUE(gtk_widget_get_visible(app.pages().area().receiver_warning));
}

TEST(Discovery, FailuresKeepTheReceiversAndSayWhy) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto before = app.pages().area().receivers.size();
    struct Case {
        std::string engine;
        unsigned limit;
        std::vector<std::string> lines;
        std::string explanation;
    } cases[] = {
        {stand_in(station, "hung", "sleep 30 &\nsleep 30\n"), 500,
         {"Device discovery failed: timed out after 0 s."},
         "Looking for receivers took longer than 0 seconds and was stopped. Unplug the RX-888, plug it back in, wait a "
         "few seconds and press Refresh receivers."},
        {stand_in(station, "failing", "echo 'broken listing' >&2\nexit 3\n"), 45000,
         {"Device discovery failed: broken listing", "Last device list and settings retained."},
         "Morlith could not finish looking for receivers. The Logs tab has the details."},
        {(station.dir / "missing").string(), 45000, {"Device discovery failed: Reinstall Morlith (missing is missing)."},
         "Reinstall Morlith (missing is missing)."},
    };
    for (auto& c : cases) {
        app.supervisor().set_engine_program(c.engine);
        auto began = std::chrono::steady_clock::now();
        app.discovery().refresh_devices(c.limit);
        wait_for_listing(app);
        // A hung listing and what it started are ended at the limit, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        for (auto& line : c.lines) EXPECT_TRUE(contains(app.logs().buffer(3), line)) << line;
        EXPECT_EQ(app.discovery().explanations(), std::vector<std::string>{c.explanation});
        EXPECT_TRUE(app.discovery().failed());
        EXPECT_EQ(label_text(app.pages().area().devices_label).rfind("Check failed ", 0), 0u);
        EXPECT_EQ(app.pages().area().receivers.size(), before);
        // A ticked receiver is not started on a failed listing.
        EXPECT_THROW(app.supervisor().start(), std::runtime_error);
        EXPECT_TRUE(app.supervisor().children().empty());
    }
    EXPECT_EQ(app.discovery().last_listing().result, "not started: Reinstall Morlith (missing is missing).");
}

TEST(Discovery, MissingDecoderProgramsAreNamedOnce) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    const std::string missing = "Not installed: no-such-wsprd (WSPR), no-such-tovrek (JS8). Those modes are greyed on "
                                "Modes / Frequencies and left out by the receivers; everything else runs.";
    app.pages().area().set("decoder", "jt9");
    app.pages().area().set("wspr-decoder", "no-such-wsprd");
    app.pages().area().set("js8-decoder", "no-such-tovrek");
    app.discovery().check_helpers();
    app.discovery().check_helpers();
    std::string program = buffer_text(app.logs().buffer(3));
    EXPECT_NE(program.find(missing), std::string::npos) << program;
    EXPECT_EQ(program.find(missing), program.rfind(missing));
    EXPECT_EQ(app.discovery().helper_checks().count("WSPR"), 1u);
    EXPECT_EQ(app.discovery().helper_checks().count("FT8"), 0u);
    // A full path names the program wherever it is; putting them back is said once.
    app.pages().area().set("wspr-decoder", "/bin/sh");
    app.pages().area().set("js8-decoder", bin("morlith"));
    app.discovery().check_helpers();
    EXPECT_TRUE(contains(app.logs().buffer(3), "Every decoder program is installed again; the greyed modes are back."));
    EXPECT_TRUE(app.discovery().helper_checks().empty());
}

TEST(Discovery, PlugEventsInABurstStartOneListing) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    selftest::seal(app).device_changes = true;
    // A burst longer than the quiet time, its gaps a quarter of it: a busy machine that
    // stretches each gap fourfold still makes no listing before the burst has ended.
    constexpr int quiet_ms = 6000, gap_ms = 1500, changes = 6;
    static_assert(changes * gap_ms > quiet_ms);
    app.discovery().set_plug_quiet_ms(quiet_ms);
    app.discovery().device_change("0bda", true);  // not a maker this listing serves
    for (int i = 0; i < changes; ++i) {
        app.discovery().device_change(i % 2 ? "04b4" : "1df7", i % 2 == 0);
        harness::pump(gap_ms);
    }
    EXPECT_EQ(app.discovery().listings_started(), 0u);
    harness::wait_until([&] { return app.discovery().listings_started() > 0; }, "a listing started after the burst", 60);
    wait_for_listing(app);
    // Only a timer of the discovery's could start another listing: once the listing is over
    // none may stay armed (the button's own ends within 400 ms).
    harness::wait_until(
        [&] { return !g_main_context_find_source_by_funcs_user_data(nullptr, &g_timeout_funcs, &app.discovery()); },
        "a timer of the discovery stayed armed after the listing", 30);
    EXPECT_EQ(app.discovery().listings_started(), 1u);
    std::string program = buffer_text(app.logs().buffer(3));
    const std::string line = "A USB device was plugged in or removed: looking for receivers again.";
    EXPECT_NE(program.find(line), std::string::npos);
    EXPECT_EQ(program.find(line), program.rfind(line));
    // Right after a listing, plug events are ignored for a while.
    app.discovery().device_change("1df7", true);
    EXPECT_EQ(app.discovery().change_timer(), 0u);
}

// A loop that was busy past the limit sees the limit and the listing's end together: a
// listing that ended in time is read, not reported as timed out.
TEST(Discovery, AListingThatEndedInTimeIsNotTimedOutByALateLoop) {
    Station station;
    App app;
    open_window(app, station, stand_in(station, "quick", "echo '0: RSP2 serial=QUICK available=1'\n"));
    app.discovery().refresh_devices(300);
    harness::wait_until([&] { return app.discovery().listing_process() != nullptr; }, "the listing started", 20);
    // Without running the loop: wait for the process to end, then past the limit.
    const pid_t pid = app.discovery().listing_process()->pid;
    const auto began = std::chrono::steady_clock::now();
    siginfo_t info{};
    while (std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
        info.si_pid = 0;
        int found = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((found == 0 && info.si_pid == pid) || (found < 0 && errno == ECHILD)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    wait_for_listing(app);
    EXPECT_EQ(app.discovery().last_listing().result, "exit code 0");
    EXPECT_FALSE(app.discovery().failed());
    EXPECT_EQ(app.pages().area().receiver_ticks.count("QUICK"), 1u);
}

}  // namespace

namespace {

// The session's one RX-888 is not listed, but one RX-888 is plugged in and answers badly:
// its card says how, and its Calibrate button why it cannot be used.
TEST(Discovery, AnRx888ThatNeedsFirmwareOrDoesNotAnswerSaysSoOnItsCard) {
    const std::pair<const char*, const char*> cases[] = {
        {"needs firmware", " · needs firmware"},
        {"not responding", " · not responding"},
    };
    for (auto& [state, note] : cases) {
        Station station;
        launcher::SessionProfile s = launcher::load_session(station.session_file);
        launcher::ReceiverProfile rx;
        rx.serial = "0009021E0B4E200D";
        rx.model = "RX-888 MKII";
        rx.enabled = false;
        rx.values = {{"backend", "rx888"}};
        s.receivers.push_back(rx);
        launcher::save_session(station.session_file, s);
        std::string tuner = stand_in(station, "tuner",
                                     "echo '0: RSPdx serial=DX1 available=1'\n"
                                     "echo '1: RX-888 MKII (" + std::string(state) +
                                         ") serial=usb-2-1 available=0 backend=rx888'\n");
        App app;
        open_window(app, station, tuner);
        app.discovery().refresh_devices(45000);
        wait_for_listing(app);
        std::string label = gtk_button_get_label(GTK_BUTTON(app.pages().area().receiver_ticks.at(rx.serial)));
        EXPECT_EQ(label.size() >= std::strlen(note) ? label.substr(label.size() - std::strlen(note)) : label, note)
            << label;
        gchar* tip = gtk_widget_get_tooltip_text(app.frequency().calibrate_buttons().at(rx.serial));
        EXPECT_STREQ(tip, "Not yet calibrated.\nThis receiver is not attached, or is busy.");
        g_free(tip);
    }
}

}  // namespace

// The broker's engines come and go with its listeners: a change that touches none of our
// receivers remakes nothing, one that touches a receiver writes that row's line again, and no
// card is made again either way.
TEST(Discovery, TheBrokersEnginesChangingRewriteOnlyTheRowsTheyTouch) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    app.discovery().refresh_devices(45000);
    wait_for_listing(app);
    auto& area = app.pages().area();
    ASSERT_EQ(area.receivers.size(), 2u);
    const auto ticks = area.receiver_ticks;
    const auto cards = area.receiver_widgets;
    auto line = [&](const std::string& serial) { return label_text(gtk_bin_get_child(GTK_BIN(area.receiver_ticks.at(serial)))); };
    const std::string first = line("DX1");
    // DX2 as a listing shows it while the broker runs it.
    area.receivers[1].available = false;
    const BrokerHoldings changes[] = {{{"ELSEWHERE"}, false, false}, {{"ELSEWHERE", "ALSO"}, true, true}, {{}, false, true},
                                      {{"DX2"}, false, false}};
    for (const auto& holdings : changes) {
        SelfTestPort::broker_scanned(app.discovery(), holdings);
        EXPECT_FALSE(area.cards_pending());
        EXPECT_EQ(area.receiver_ticks, ticks);
        EXPECT_EQ(area.receiver_widgets, cards);
        EXPECT_EQ(line("DX1"), first);
    }
    EXPECT_NE(line("DX2").find("used by Vellix"), std::string::npos) << line("DX2");
    app.show(support_gui::Tab::modes);
    vellix_test::shoot(app.window(), std::string(MORLITH_BIN_DIR) + "/../broker-rows.png");
    SelfTestPort::broker_scanned(app.discovery(), {});
    EXPECT_EQ(line("DX2").find("used by Vellix"), std::string::npos) << line("DX2");
    EXPECT_EQ(area.receiver_ticks, ticks);
}
