// The listening console on real engines: Listen adds the channel "console" at the tuned
// frequency, tuning sets it, Stop and closing remove it, tuning beyond the receiver moves it
// to the engine that covers it; typed frequencies; the keep-alive on a recording socket.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "engine/live/control_client.hpp"
#include "gui/listening/console.hpp"
#include "gtk_wait.hpp"
#include "live_engine.hpp"

namespace {

using listening_gui::ReceiverConsole;
using namespace testing_support;

// Drives the console and its waterfall through the GTK main loop and checks the result at the
// other end, on the control socket. The first tests run real engines and read the channel
// "console" back from STATUS; the last two use a small socket server that records each request.
// Console requests finish while the main loop runs, so a test has to settle after an action before
// it looks at the engine.
struct Gtk {
    Gtk() { gtk_init(nullptr, nullptr); }
};
// Built during static initialisation, so GTK is ready before the first test creates a widget.
Gtk gtk_once;

// Returns the error text instead of throwing, so wait_ready can keep asking while the engine has
// not yet opened its socket.
std::string status(const std::string& socket) {
    try {
        return audio_request(socket, "STATUS", 5000);
    } catch (const std::exception& e) {
        return e.what();
    }
}

void wait_ready(listening_test::LiveEngine& engine) {
    listening_test::wait_until([&] { return status(engine.socket()).rfind("OK", 0) == 0; }, "the engine answers", 90);
}

// The hooks keep plain pointers, so the vectors must outlive the console; the tests declare them
// first for that reason. Polling is off here, and the keep-alive test turns it on for itself.
ReceiverConsole::Hooks hooks_for(std::vector<listening_gui::ConsoleReceiver>* receivers, std::vector<std::string>* log) {
    ReceiverConsole::Hooks hooks;
    hooks.receivers = [receivers] { return *receivers; };
    hooks.log = [log](const std::string& line) { log->push_back(line); };
    hooks.polls = false;
    return hooks;
}

// One finished request may lead to another that starts from the main loop, for example when a
// channel moves between engines. Running the loop for 50 ms gives it time to start, and the second
// wait covers it.
void settle(ReceiverConsole& console) {
    listening_test::wait_until([&] { return !console.busy(); }, "the console's request completes", 20);
    listening_test::pump(50);
    listening_test::wait_until([&] { return !console.busy(); }, "the console's request completes", 20);
}

TEST(ListeningConsole, ListenTuneStopAndCloseOnARealEngine) {
    TempDir dir;
    listening_test::LiveEngine engine(dir.path(), "14175000", "FT8:14.074M", false);
    wait_ready(engine);
    // The range is the engine's centre of 14175000 plus and minus 900 kHz.
    std::vector<listening_gui::ConsoleReceiver> receivers = {{"DX1", "RSPdx", engine.socket(), 13275000, 15075000, true}};
    std::vector<std::string> log;
    auto console = std::make_unique<ReceiverConsole>(hooks_for(&receivers, &log));
    console->refresh();
    console->tune(14250000);
    settle(*console);
    // Tuning alone must not put a channel on the engine; that waits for Listen.
    EXPECT_EQ(status(engine.socket()).find("id=console"), std::string::npos);
    console->set_listening(true);
    settle(*console);
    ASSERT_TRUE(console->on_air()) << ::testing::PrintToString(log);
    EXPECT_EQ(console->owner(), "DX1");
    std::string s = status(engine.socket());
    EXPECT_NE(s.find("id=console,frequency=14250000,modulation=USB"), std::string::npos) << s;

    console->set_mode("CW");
    console->tune(14046700);
    settle(*console);
    s = status(engine.socket());
    // In CW the channel sits 700 Hz below the tuned frequency in upper sideband, so the signal is
    // heard as a 700 Hz tone: 14046700 - 700 = 14046000.
    EXPECT_NE(s.find("id=console,frequency=14046000,modulation=USB"), std::string::npos) << s;

    console->set_listening(false);
    settle(*console);
    EXPECT_FALSE(console->on_air());
    EXPECT_EQ(status(engine.socket()).find("id=console"), std::string::npos);

    console->set_listening(true);
    settle(*console);
    ASSERT_TRUE(console->on_air());
    // The next line reads the status without settling, so the removal must have reached the engine
    // by the time the destructor returns.
    console.reset();  // closing the console takes its channel off the engine
    EXPECT_EQ(status(engine.socket()).find("id=console"), std::string::npos);
    EXPECT_TRUE(log.empty()) << ::testing::PrintToString(log);
}

TEST(ListeningConsole, TuningBeyondTheReceiverMovesToTheEngineThatCoversIt) {
    TempDir dir;
    // Each engine names its socket, script and recording the same way within its folder, so the
    // second needs its own, and it must exist before the engine writes there.
    std::filesystem::create_directories(dir / "b");
    listening_test::LiveEngine twenty(dir.path(), "14175000", "FT8:14.074M", false);
    listening_test::LiveEngine forty(dir / "b", "7100000", "FT8:7.074M", false);
    wait_ready(twenty);
    wait_ready(forty);
    // The two ranges do not overlap, so each frequency tuned below has exactly one engine that can
    // take it.
    std::vector<listening_gui::ConsoleReceiver> receivers = {
        {"DX1", "RSPdx", twenty.socket(), 13275000, 15075000, true},
        {"DX2", "RSPdx", forty.socket(), 6200000, 8000000, true}};
    std::vector<std::string> log;
    ReceiverConsole console(hooks_for(&receivers, &log));
    console.refresh();
    console.tune(14250000);
    console.set_listening(true);
    settle(console);
    ASSERT_EQ(console.owner(), "DX1");
    // Typed in the readout's entry, as a user does.
    auto& ui = console.ui();
    gtk_entry_set_text(GTK_ENTRY(ui.entry), "7268k");
    // The signal that GTK sends when Enter is pressed in an entry.
    g_signal_emit_by_name(ui.entry, "activate");
    settle(console);
    EXPECT_EQ(console.frequency(), 7268000);
    EXPECT_EQ(console.owner(), "DX2");
    EXPECT_EQ(status(twenty.socket()).find("id=console"), std::string::npos);
    EXPECT_NE(status(forty.socket()).find("id=console,frequency=7268000"), std::string::npos);
    // The comma groups thousands and the point is the decimal mark, so this reads as 14074.000
    // kHz, or 14074000 Hz.
    gtk_entry_set_text(GTK_ENTRY(ui.entry), "14,074.000 kHz");
    g_signal_emit_by_name(ui.entry, "activate");
    settle(console);
    EXPECT_EQ(console.frequency(), 14074000);
    EXPECT_EQ(console.owner(), "DX1");
    EXPECT_NE(status(twenty.socket()).find("id=console,frequency=14074000"), std::string::npos);
    // Text that cannot be read leaves the frequency alone and puts a hint in the status label. No
    // request is expected, so the test does not settle first.
    gtk_entry_set_text(GTK_ENTRY(ui.entry), "14.3ghz");
    g_signal_emit_by_name(ui.entry, "activate");
    EXPECT_EQ(console.frequency(), 14074000);
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(ui.status))), "Type a frequency in MHz (14.325) or kHz (7268k).");
    console.set_listening(false);
    settle(console);
}

// A control socket that answers "OK" and keeps what it was asked; the keep-alive's timing
// is the console's own, so no engine is needed to count its requests.
class RecordingSocket {
public:
    // The socket listens before the thread starts, so a client can connect as soon as the
    // constructor returns, even if accept has not been reached. The thread comes last because it
    // uses the other members, which are all built by then.
    explicit RecordingSocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) break;
                std::string request;
                char b[4096];
                ssize_t n;
                while ((n = read(c, b, sizeof b)) > 0) request.append(b, static_cast<std::size_t>(n));
                {
                    // The request is complete only when the client has closed its sending side. It
                    // is stored before the "OK" goes out, so whoever has the answer can rely on
                    // finding the request in the list.
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                (void)!write(c, "OK\n", 3);
                close(c);
            }
        });
    }
    // The thread normally sits in accept, where it cannot see the stop flag. The shutdown makes
    // accept return with an error, and without it the join could wait forever.
    ~RecordingSocket() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    // Hands out a copy made under the lock, so a test can walk through it while the thread goes on
    // adding requests.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

TEST(ListeningConsole, KeepAliveSetsTheChannelAgainEveryFiveSeconds) {
    TempDir dir;
    RecordingSocket engine((dir / "ctl").string());
    std::vector<listening_gui::ConsoleReceiver> receivers = {{"DX1", "RSPdx", (dir / "ctl").string(), 1e6, 30e6, true}};
    std::vector<std::string> log;
    auto hooks = hooks_for(&receivers, &log);
    hooks.polls = true;
    ReceiverConsole console(hooks);
    // The waterfall would send its own requests to the same socket and upset the count and order
    // checked below.
    console.ui().waterfall->stop();
    console.refresh();
    console.set_listening(true);
    settle(console);
    ASSERT_TRUE(console.on_air());
    // Three requests are the ADD from Listen and two repeats. At five seconds apart they need
    // about ten seconds, well within the limit of 30.
    listening_test::wait_until([&] { return engine.requests().size() >= 3; }, "two keep-alive requests", 30);
    auto requests = engine.requests();
    EXPECT_EQ(requests[0].rfind("ADD id=console,", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("SET id=console,", 0), 0u) << requests[1];
    // A repeat carries the full channel unchanged, so it renews the channel without altering it.
    EXPECT_EQ(requests[2], requests[1]);
}

TEST(ListeningWaterfall, AWaterfallThatGoesAwayTakesItsViewOffTheEngine) {
    TempDir dir;
    RecordingSocket engine((dir / "ctl").string());
    auto waterfall = std::make_unique<listening_gui::AudioWaterfall>(nullptr, nullptr, nullptr, true);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 200);
    gtk_container_add(GTK_CONTAINER(window), waterfall->widget());
    AudioChannel channel;
    channel.id = "view";
    channel.frequency = 14250000;
    waterfall->configure(channel, (dir / "ctl").string(), 1e6, 30e6, 100, true);
    gtk_widget_show_all(window);
    // Copied now, because the name is still needed after the widget has been destroyed.
    const std::string view = waterfall->state()->view_id;
    listening_test::wait_until([&] { return !engine.requests().empty(); }, "a spectrum request", 20);
    EXPECT_EQ(engine.requests().front().rfind("SPECTRUM " + view + " ", 0), 0u);
    // Destroys the widget while the C++ object is still alive, so the OFF request has to come from
    // the widget's end and not from the destructor, which runs last.
    gtk_widget_destroy(window);
    // Searches all requests, since further spectrum requests may have arrived before or after the
    // OFF.
    auto has_off = [&] {
        for (const auto& r : engine.requests())
            if (r == "SPECTRUM OFF " + view) return true;
        return false;
    };
    listening_test::wait_until(has_off, "the view is taken off", 20);
    waterfall.reset();
}

}  // namespace
