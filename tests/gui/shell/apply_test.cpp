// Apply and Save over real engines: the SDRplay stand-in runs two or three receivers, each
// in its own real engine, and the window reaches them through their control sockets.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/live/control_client.hpp"
#include "station.hpp"
#include "support/fake_rtl_tcp.hpp"
#include "support/usb_fixture.hpp"
#include "gui/shell/self_test_port.hpp"

namespace {

using namespace gui_test;

// A control of a receiver's card, looked up afresh (the window may rebuild its cards); null
// while the card or the control is not there.
GtkWidget* card_control(App& app, const std::string& serial, const char* key) {
    auto& cards = app.pages().area().receiver_widgets;
    auto card = cards.find(serial);
    if (card == cards.end()) return nullptr;
    auto found = card->second.find(key);
    return found == card->second.end() ? nullptr : found->second;
}

// A running receiver's card locks its restart-only keys on a turn of its own after the
// engine started: wait for that, then say which control is out of step.
void expect_card_locks(App& app, const std::string& serial,
                       const std::vector<std::pair<const char*, bool>>& locks) {
    auto locked = [&] {
        for (auto [key, sensitive] : locks) {
            GtkWidget* control = card_control(app, serial, key);
            if (!control || static_cast<bool>(gtk_widget_get_sensitive(control)) != sensitive) return false;
        }
        return true;
    };
    try {
        harness::wait_until(locked, "the card of " + serial + " locks its restart-only keys", 30);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    for (auto [key, sensitive] : locks) {
        GtkWidget* control = card_control(app, serial, key);
        EXPECT_TRUE(control) << key;
        if (control) { EXPECT_EQ(static_cast<bool>(gtk_widget_get_sensitive(control)), sensitive) << key; }
    }
}

// Three stand-in receivers: DX1 on 20 m, DX2 on 15 m, DX3 listed but not ticked.
struct Receivers {
    Station station;
    ScopedEnv collector{"MORLITH_PSKREPORTER_COLLECTOR", std::string("127.0.0.1:9")};
    App app;

    Receivers() {
        write_file(station.dir / "script",
                   "device hw=4 serial=DX1\ndevice hw=4 serial=DX2\ndevice hw=4 serial=DX3\nstream block=20000\n");
        launcher::SessionProfile s = launcher::load_session(station.session_file);
        s.values["bands"] = "20,15";
        s.values["pskreporter"] = "true";
        s.values["callsign"] = "K1ABC";
        s.values["grid"] = "FN42";
        launcher::ReceiverProfile two = s.receivers[0];
        two.serial = "DX2";
        two.values.erase("center-frequency");
        launcher::ReceiverProfile three = two;
        three.serial = "DX3";
        three.enabled = false;
        s.receivers.push_back(two);
        s.receivers.push_back(three);
        s.assignments = {{"20", "DX1"}, {"15", "DX2"}};
        launcher::save_session(station.session_file, s);
        open_window(app, station, bin("morlith"));
    }
    ~Receivers() {
        app.supervisor().stop();
        harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engines ended", 20);
    }

    pid_t pid(const std::string& serial) {
        for (auto& c : app.supervisor().children())
            if (c->receiver == serial && !c->exited && !c->stop_requested && c->process && !c->process->reaped)
                return c->process->pid;
        return 0;
    }
    std::string profile(const std::string& serial) {
        for (auto& c : app.supervisor().children())
            if (c->receiver == serial && !c->exited && !c->stop_requested) return c->config_path;
        return "";
    }
    std::string socket(const std::string& serial) {
        for (auto& l : app.supervisor().launches())
            if (l.serial == serial) return l.options.audio_control;
        return "";
    }
    bool answers(const std::string& serial) {
        try {
            return audio_request(socket(serial), "RADIO STATUS", 500).rfind("OK", 0) == 0;
        } catch (const std::exception&) {
            return false;
        }
    }
    void run(std::initializer_list<const char*> serials) {
        start(app);
        for (const char* s : serials)
            harness::wait_until([&] { return answers(s); }, std::string("engine ") + s + " answers", 60);
    }
    std::string log() { return buffer_text(app.logs().buffer(3)); }
    void wait_idle() {
        harness::wait_until([&] { return !app.operation().busy() && !app.applier().live_request_in_flight(); }, "the request finished", 30);
    }
};

// A control socket that answers every request with one scripted reply.
class Refuser {
public:
    Refuser(const std::string& path, std::string reply) : path_(path), reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("stand-in socket");
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buffer[4096];
                std::string request;
                ssize_t n;
                while ((n = ::read(c, buffer, sizeof buffer)) > 0) request.append(buffer, static_cast<std::size_t>(n));
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                (void)!::write(c, reply_.data(), reply_.size());
                ::close(c);
            }
        });
    }
    ~Refuser() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        ::unlink(path_.c_str());
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::string path_, reply_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

TEST(ApplyAndSave, LiveSettingsRestartNothingOneReceiversKeyRestartsOnlyItAnotherReceiverRestartsAll) {
    Receivers r;
    r.run({"DX1", "DX2"});
    pid_t one = r.pid("DX1"), two = r.pid("DX2");
    ASSERT_TRUE(one && two);

    // A running card: only its live keys and the capture centre can be touched.
    expect_card_locks(r.app, "DX1",
                      {{"ppm", true}, {"antenna", true}, {"center-frequency", true}, {"sample-rate", false},
                       {"audio-gain", false}, {"bandwidth", false}, {"usb-mode", false}});
    EXPECT_FALSE(gtk_widget_get_sensitive(r.app.pages().area().remove_buttons.at("DX1")));
    if (const char* folder = std::getenv("MORLITH_SHOT_DIR")) {
        r.app.show(support_gui::Tab::sdr_config);
        harness::pump(300);
        harness::window_picture(r.app, std::string(folder) + "/running-cards.png");
    }

    // PSK Reporter alone: sent live to both, nothing restarts.
    r.app.pages().area().set("pskreporter", "false");
    gtk_button_clicked(GTK_BUTTON(r.app.applier().apply_button()));
    r.wait_idle();
    EXPECT_EQ(r.pid("DX1"), one);
    EXPECT_EQ(r.pid("DX2"), two);
    for (const char* s : {"DX1", "DX2"}) {
        EXPECT_NE(r.log().find(std::string("[RSPdx · ") + s + "] Changed while running: pskreporter=false."),
                  std::string::npos)
            << r.log();
        EXPECT_EQ(launcher::load(r.profile(s)).at("pskreporter"), "false");
    }
    EXPECT_FALSE(r.app.applier().unapplied());

    // A restart-only key of DX2: only DX2 starts again, from its own relaunch profile.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(r.app.pages().area().receiver_widgets.at("DX2").at("audio-gain")), 12);
    gtk_button_clicked(GTK_BUTTON(r.app.applier().apply_button()));
    EXPECT_NE(r.log().find("[RSPdx · DX2] Restarting this receiver for its changed settings (audio-gain); the other "
                           "receivers keep running."),
              std::string::npos)
        << r.log();
    harness::wait_until([&] { return r.pid("DX2") && r.pid("DX2") != two && r.answers("DX2"); }, "DX2 runs again", 60);
    EXPECT_EQ(r.pid("DX1"), one);
    std::string relaunch = launcher::config_path("session-" + std::to_string(::getpid()) + "-r1.conf");
    EXPECT_EQ(r.profile("DX2"), relaunch);
    EXPECT_EQ(launcher::load(relaunch).at("audio-gain"), "12");
    EXPECT_FALSE(r.app.applier().unapplied());

    // Ticking a third receiver and pinning a band to it: every engine starts again.
    two = r.pid("DX2");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r.app.pages().area().receiver_ticks.at("DX3")), TRUE);
    r.app.pages().assign_band("15", "DX2,DX3");
    gtk_button_clicked(GTK_BUTTON(r.app.applier().apply_button()));
    EXPECT_NE(r.log().find("Restarting the receivers with the new settings (changed: which receivers are used)."),
              std::string::npos)
        << r.log();
    harness::wait_until([&] { return r.pid("DX1") && r.pid("DX1") != one && r.pid("DX2") != two && r.pid("DX3"); },
                        "all three run", 60);
}

TEST(ApplyAndSave, ASecondEngineRefusingKeepsTheFirstsChangeAndNamesItsSerial) {
    Receivers r;
    r.run({"DX1", "DX2"});
    Refuser refuser((r.station.dir / "refuser.sock").string(), "ERROR decode-depth is not taken here");
    for (auto& l : SelfTestPort::launches(r.app.supervisor()))
        if (l.serial == "DX2") l.options.audio_control = (r.station.dir / "refuser.sock").string();
    std::string depth = r.app.pages().area().get("decode-depth") == "2" ? "3" : "2";
    r.app.pages().area().set("decode-depth", depth);
    gtk_button_clicked(GTK_BUTTON(r.app.applier().apply_button()));
    r.wait_idle();
    EXPECT_EQ(r.app.logs().last_error(), "DX2: ERROR decode-depth is not taken here");
    EXPECT_EQ(launcher::load(r.profile("DX1")).at("decode-depth"), depth);
    EXPECT_NE(r.log().find("[RSPdx · DX1] Changed while running: decode-depth=" + depth + "."), std::string::npos);
    EXPECT_EQ(r.log().find("[RSPdx · DX2] Changed while running"), std::string::npos);
    EXPECT_EQ(refuser.requests(), std::vector<std::string>{"RADIO SETTING decode-depth=" + depth});
    EXPECT_TRUE(r.app.applier().unapplied());
}

int gain_updates(const std::filesystem::path& journal) {
    int n = 0;
    std::istringstream in(read_file(journal));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Update tuner=1 reason=0x8000 ", 0) == 0) ++n;
    return n;
}

TEST(LiveCardChanges, ADraggedGainSendsOneRequestAfterItStopsAndARefusalPutsTheOldValueBack) {
    Receivers r;
    r.run({"DX1", "DX2"});
    // Settled: no change of DX1 waits to be sent and none is on its way.
    auto settled = [&] {
        auto& live = SelfTestPort::live_sdr(r.app.applier(), "DX1");
        return !live.defer_timer && !live.request_in_flight && !r.app.operation().busy();
    };
    GtkWidget* reduction = r.app.pages().area().receiver_widgets.at("DX1").at("gain-reduction");
    // AGC off first, so the gain can be set by hand.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r.app.meters().panels.at("DX1")->agc_check), FALSE);
    harness::pump(400);
    harness::wait_until(settled, "the AGC change was sent", 30);
    int before = gain_updates(r.station.dir / "journal");
    // The drag's steps come closer together than the pause that sends them, however busy the
    // machine: none of them goes out on its own.
    for (int v = 40; v >= 30; --v) gtk_spin_button_set_value(GTK_SPIN_BUTTON(reduction), v);
    EXPECT_EQ(gain_updates(r.station.dir / "journal"), before);  // nothing while it moves
    harness::wait_until([&] { return gain_updates(r.station.dir / "journal") > before; }, "the gain reached the device", 10);
    harness::wait_until(settled, "the gain change finished", 30);
    harness::pump(600);
    EXPECT_EQ(gain_updates(r.station.dir / "journal"), before + 1);
    EXPECT_EQ(launcher::load(r.profile("DX1")).at("gain-reduction"), "30");

    // A state the device refuses: the card shows the running value again.
    r.app.pages().area().card_set("DX1", "lna-state", "27");
    harness::wait_until([&] { return r.log().find("[DX1] Live SDR update failed: ") != std::string::npos; },
                        "the refusal was logged", 10);
    r.wait_idle();
    EXPECT_EQ(r.app.pages().area().card_get("DX1", "lna-state"), "0");
}

TEST(Retune, ABandThatFitsRetunesInPlaceAndARefusedCheckAppliesNowhere) {
    Receivers r;
    r.run({"DX1", "DX2"});
    pid_t one = r.pid("DX1");
    // FT4 on 20 m lies inside DX1's running capture.
    r.app.pages().table().click(r.app.pages().table().cells.at("FT4").at("20"), true);
    gtk_button_clicked(GTK_BUTTON(r.app.applier().apply_button()));
    r.wait_idle();
    EXPECT_NE(r.log().find("[RSPdx · DX1] Retuned to selected bands, capture centre 14.076000 MHz; partial decode "
                           "intervals discarded."),
              std::string::npos)
        << r.log() << r.app.logs().last_error();
    EXPECT_EQ(r.pid("DX1"), one);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(r.app.supervisor().status_label())),
              std::string("Retuned to selected bands; receivers continue running."));

    // Enter in the running card's capture centre moves the capture there.
    GtkWidget* centre = r.app.pages().area().receiver_widgets.at("DX1").at("center-frequency");
    gtk_entry_set_text(GTK_ENTRY(centre), "14100000");
    gtk_widget_activate(centre);
    r.wait_idle();
    EXPECT_NE(r.log().find("[RSPdx · DX1] Retuned to selected bands, capture centre 14.100000 MHz; partial decode "
                           "intervals discarded."),
              std::string::npos)
        << r.log() << r.app.logs().last_error();
    EXPECT_EQ(r.pid("DX1"), one);

    // One engine refusing the check: nothing is applied anywhere.
    Refuser refuser((r.station.dir / "refuser.sock").string(), "ERROR cannot retune");
    for (auto& l : SelfTestPort::launches(r.app.supervisor()))
        if (l.serial == "DX2") l.options.audio_control = (r.station.dir / "refuser.sock").string();
    r.app.pages().table().click(r.app.pages().table().cells.at("FT4").at("20"), false);
    r.app.pages().table().click(r.app.pages().table().cells.at("FT4").at("15"), true);
    std::size_t lines = r.log().size();
    gtk_button_clicked(GTK_BUTTON(r.app.applier().apply_button()));
    r.wait_idle();
    EXPECT_EQ(r.app.logs().last_error(), "DX2: ERROR cannot retune");
    EXPECT_EQ(r.log().find("Retuned to selected bands", lines), std::string::npos);
    for (auto& request : refuser.requests()) EXPECT_EQ(request.rfind("RADIO RETUNE CHECK ", 0), 0u) << request;
}

TEST(LiveAudio, AnAddIsSavedOnlyAfterTheEnginesOkAndAPassbandOutsideTheCaptureIsRefused) {
    Receivers r;
    r.run({"DX1", "DX2"});
    std::string spec = "id=voice,frequency=14.2M,modulation=USB,bandwidth=2700,wav=" +
                       (r.station.dir / "voice.wav").string();
    std::optional<std::pair<bool, std::string>> answer;
    r.app.applier().change_audio("voice", &spec, "", [&](bool ok, const std::string& text) { answer = {ok, text}; });
    EXPECT_FALSE(r.app.pages().area().consumer_values.count("audio.voice"));  // not before the engine's answer
    harness::wait_until([&] { return answer.has_value(); }, "the engine answered", 20);
    EXPECT_TRUE(answer->first) << answer->second;
    EXPECT_EQ(answer->second, "Live tuning applied");
    EXPECT_EQ(r.app.pages().area().consumer_values.at("audio.voice"), spec);
    EXPECT_EQ(r.app.pages().area().band_assignments.at("@voice"), "DX1");
    EXPECT_EQ(launcher::load(r.profile("DX1")).at("audio.voice"), spec);
    // The engine's bare "OK" is logged as what was done.
    EXPECT_NE(r.log().find("Audio receiver voice added to the running receiver DX1."), std::string::npos) << r.log();

    std::string far = "id=far,frequency=7.1M,modulation=USB,bandwidth=2700";
    answer.reset();
    r.app.applier().change_audio("far", &far, "", [&](bool ok, const std::string& text) { answer = {ok, text}; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->second, "No running wideband receiver covers this audio passband. Stop and adjust the capture, "
                              "or select another frequency/receiver.");
    EXPECT_FALSE(r.app.pages().area().consumer_values.count("audio.far"));

    // An unreadable saved consumer is listed and can be removed.
    r.app.pages().area().consumer_values["audio.broken"] = "broken";
    r.app.pages().changed();
    GtkWidget* remove = r.app.listening().consumer_buttons.at("audio.broken");
    GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(remove)));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row->data)), std::string("Audio receiver broken \u00b7 invalid settings"));
    g_list_free(row);
    gtk_button_clicked(GTK_BUTTON(remove));
    harness::wait_until([&] { return !r.app.pages().area().consumer_values.count("audio.broken"); }, "removed", 10);

    // A live REMOVE: the engine drops it, the session forgets it, the log says so in words.
    answer.reset();
    r.app.applier().change_audio("voice", nullptr, "", [&](bool ok, const std::string& text) { answer = {ok, text}; });
    harness::wait_until([&] { return answer.has_value(); }, "the engine answered the removal", 20);
    EXPECT_TRUE(answer->first) << answer->second;
    EXPECT_FALSE(r.app.pages().area().consumer_values.count("audio.voice"));
    const std::string log = r.log();
    EXPECT_NE(log.find("Audio receiver voice removed from the running receiver DX1."), std::string::npos) << log;
    EXPECT_EQ(log.find("\nOK\n"), std::string::npos) << log;
}

// The Sharing tab's keep-receiving switch and Apply and Save while the receivers run as a
// service of the account (the service calls themselves do nothing in a self-test run).
TEST(ApplyAndSave, TheKeepReceivingSwitchAndAnActiveServiceShapeTheMessages) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto log = [&] { return buffer_text(app.logs().buffer(3)); };
    ASSERT_TRUE(app.sharing()->stay_on_air_changed);
    app.sharing()->stay_on_air_changed(true);
    EXPECT_NE(log().find("Keep receiving when logged out: Start receivers now runs them as a service of your account."),
              std::string::npos);
    std::string before = log();
    app.sharing()->stay_on_air_changed(false);
    EXPECT_EQ(log(), before);

    app.applier().apply_and_save();
    EXPECT_NE(log().find("Settings saved. The receivers use them when they start."), std::string::npos);
    EXPECT_EQ(log().find("Restarting the receiver service"), std::string::npos);
    SelfTestPort::service_active(app.support(), true);
    app.applier().apply_and_save();
    EXPECT_NE(log().find("Settings saved. Restarting the receiver service with them."), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(launcher::config_path("session.conf")));
}

}  // namespace

namespace {

// An RTL-SDR dongle behind the fake rtl_tcp: its replies name the settings it changed.
TEST(RtlSdrCard, ManualGainReachesTheDongleTheReplysAgcStateIsShownAndRetuningIsRefused) {
    Station station;
    // The engine finds "rtl_tcp" on the search path and libusb by its plain name: both are
    // the stand-ins here, and the dongle sits in the stand-in USB tree.
    TempDir server_dir;
    FakeRtlTcp fake(server_dir, "devices=Realtek,RTL2838UHIDIR,SDR1\npace=realtime");
    std::filesystem::create_directories(server_dir / "bin");
    std::filesystem::create_symlink(fake.program(), server_dir / "bin" / "rtl_tcp");
    ScopedEnv path{"PATH", (server_dir / "bin").string() + ":" + std::getenv("PATH")};
    ScopedEnv libraries{"LD_LIBRARY_PATH", fake_libusb_folder(server_dir.path())};
    add_usb_device(station.dir / "usb", {.location = "1-2", .serial = "SDR1", .product = "RTL2838UHIDIR",
                                         .manufacturer = "Realtek", .devnum = 4});
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values.erase("api-library");
    launcher::ReceiverProfile dongle;
    dongle.serial = "SDR1";
    dongle.model = "RTL2838UHIDIR";
    dongle.enabled = true;
    // 10 m with direct sampling off: the tuner, and so its gain, is in use.
    s.values["bands"] = "10";
    dongle.values = {{"backend", "rtl-sdr"}, {"sample-rate", "2048000"}, {"direct-sampling", "off"}};
    s.receivers = {dongle};
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    start(app);
    auto answers = [&] {
        try {
            return audio_request(app.supervisor().launches().at(0).options.audio_control, "RADIO STATUS", 500).rfind("OK", 0) == 0;
        } catch (const std::exception&) {
            return false;
        }
    };
    try {
        harness::wait_until(answers, "the RTL-SDR engine answers", 60);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3));
    }
    ASSERT_TRUE(app.pages().area().rtl_card("SDR1"));
    EXPECT_EQ(app.pages().area().card_get("SDR1", "agc"), "on");
    // Tuner gain changes live once tuner AGC is off; the sample rate needs a restart.
    expect_card_locks(app, "SDR1", {{"rtl-gain", false}, {"sample-rate", false}});
    auto card = [&](const char* key) {
        GtkWidget* control = card_control(app, "SDR1", key);
        if (!control) throw std::runtime_error(std::string("the card of SDR1 has no ") + key);
        return control;
    };
    // Manual gain: AGC off and the gain reach the dongle in one request.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(card("agc")), FALSE);
    EXPECT_TRUE(gtk_widget_get_sensitive(card("rtl-gain")));
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(card("rtl-gain")), 20);
    try {
        harness::wait_until([&] { return fake.logged("4 200"); }, "the manual gain reached the dongle", 20);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3));
    }
    harness::wait_until([&] { return !app.applier().live_request_in_flight(); }, "the request finished", 20);
    EXPECT_TRUE(fake.logged("3 1"));
    // The engine's reply names every setting it holds: a card out of step with it (its AGC
    // tick on) follows the reply of the next change.
    app.pages().area().applying = true;
    app.pages().area().card_set("SDR1", "agc", "on");
    app.pages().area().applying = false;
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(card("ppm")), 3);
    harness::wait_until([&] { return app.pages().area().card_get("SDR1", "agc") == "off"; }, "the AGC tick followed the reply",
                        20);
    harness::wait_until([&] { return !app.applier().live_request_in_flight(); }, "the request finished", 20);
    EXPECT_EQ(app.supervisor().launches().at(0).values.at("agc"), "off");

    // The dongle cannot move its capture in place.
    EXPECT_THROW(app.applier().retune(), std::runtime_error);
    EXPECT_EQ(app.logs().last_error(), "Retune works on local SDRplay and RX-888 receivers. Apply and Save restarts the "
                                    "receivers to apply this selection.");
    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended", 20);
}

}  // namespace

namespace {

// A control socket that takes connections into its backlog and never answers.
struct Silent {
    std::string path;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    explicit Silent(std::string p) : path(std::move(p)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            throw std::runtime_error("stand-in socket");
    }
    ~Silent() {
        ::close(fd);
        ::unlink(path.c_str());
    }
};

TEST(LiveRequests, AWindowClosedWhileARequestIsOutIsLeftAlone) {
    Station station;
    Silent silent((station.dir / "silent.sock").string());
    {
        App app;
        open_window(app, station, bin("morlith"));
        launcher::ReceiverLaunch launch;
        launch.serial = "DX1";
        launch.options.audio_control = silent.path;
        SelfTestPort::launches(app.supervisor()) = {launch};
        SelfTestPort::apply_live(app.applier(), {{"DX1", {{"decode-depth", "2"}}}}, false);
        EXPECT_TRUE(app.operation().busy());
    }
    // The request times out after the window has gone; its completion must touch nothing.
    harness::pump(6000);
}

}  // namespace

namespace {

// An RX-888 on the scripted libusb units: its live keys change over the control socket, and
// a band inside its capture retunes it in place.
TEST(Rx888Card, LiveGainKeysReachTheUnitAndABandThatFitsRetunesInPlace) {
    Station station;
    ScopedEnv units{"FAKEUSB", std::string("device serial=A1 port=2-1;signal pace=4000000 noise=0.001")};
    ScopedEnv journal{"FAKEUSB_JOURNAL", (station.dir / "usb-journal.txt").string()};
    ScopedEnv lock{"MORLITH_USB_LOCK", (station.dir / "usb.lock").string()};
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values.erase("api-library");
    launcher::ReceiverProfile unit;
    unit.serial = "A1";
    unit.model = "RX-888 MKII";
    unit.enabled = true;
    unit.values = {{"backend", "rx888"}, {"rx888-library", MORLITH_FAKEUSB}, {"rx888-rate", "half"}};
    s.receivers = {unit};
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    start(app);
    auto answers = [&] {
        try {
            return audio_request(app.supervisor().launches().at(0).options.audio_control, "RADIO STATUS", 500).rfind("OK", 0) == 0;
        } catch (const std::exception&) {
            return false;
        }
    };
    try {
        harness::wait_until(answers, "the RX-888 engine answers", 90);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3));
    }
    // The engine can answer before the window has taken its process from the thread that
    // started it, and may end on a busy machine: its pid is read once the window holds it.
    try {
        harness::wait_until([&] { return engine_pid(app) != 0; }, "the window holds the engine's process", 30);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3));
    }
    const pid_t pid = engine_pid(app);
    expect_card_locks(app, "A1",
                      {{"rx888-attenuation", true}, {"rx888-gain", true}, {"center-frequency", true},
                       {"rx888-rate", false}, {"ppm", false}, {"rx888-coverage", false}});
    GtkWidget* attenuator = card_control(app, "A1", "rx888-attenuation");
    ASSERT_TRUE(attenuator);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(attenuator), 20);
    try {
        harness::wait_until([&] { return app.supervisor().launches().at(0).values.count("rx888-attenuation") &&
                                         app.supervisor().launches().at(0).values.at("rx888-attenuation") == "20"; },
                            "the attenuator change was committed", 30);
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << buffer_text(app.logs().buffer(3));
    }

    app.pages().table().click(app.pages().table().cells.at("FT4").at("20"), true);
    gtk_button_clicked(GTK_BUTTON(app.applier().apply_button()));
    harness::wait_until([&] { return !app.operation().busy(); }, "the retune finished", 60);
    EXPECT_NE(buffer_text(app.logs().buffer(3)).find("[RX-888 MKII · A1] Retuned to selected bands, capture centre "),
              std::string::npos)
        << buffer_text(app.logs().buffer(3)) << app.logs().last_error();
    EXPECT_EQ(engine_pid(app), pid) << buffer_text(app.logs().buffer(3));
    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended", 20);
}

}  // namespace
