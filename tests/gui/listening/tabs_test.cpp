// The live tabs in a window: Text Modes rows from a real engine's SIG lines and their option
// across a restart, Live Images captions, progress and actions, and the console's settings
// file and net presets through the listening area.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <filesystem>

#include "gtk_wait.hpp"
#include "gui/listening/listening_area.hpp"
#include "live_engine.hpp"
#include "platform/child.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// GLib reads the data folder once, so the trash of a temporary home is set before anything.
struct Gtk {
    // Needed for the whole run: the destructor removes this folder, and the trash check builds its
    // path from it.
    std::string home;
    Gtk() {
        char pattern[] = "/tmp/morlith-listening-home-XXXXXX";
        home = mkdtemp(pattern);
        // GLib compares the filesystem of a file with that of the home folder before it picks the
        // trash under the data folder, so HOME has to move along with XDG_DATA_HOME.
        setenv("HOME", home.c_str(), 1);
        fs::create_directories(home + "/data");
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        gtk_init(nullptr, nullptr);
    }
    ~Gtk() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};
// Built during static initialisation, so the environment and GTK are ready before main runs a
// test.
Gtk gtk_once;

// Only text ended by a newline counts as a line: "a\nb" gives just "a". Empty lines are kept, so
// "\na\n" gives "" and "a".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The model hands out a copy of the string, which has to be freed. A missing row and a null cell
// both read as "", so a check against "" could not tell them apart.
std::string cell(GtkListStore* store, int row, int column) {
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store), &it, nullptr, row)) return "";
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store), &it, column, &text, -1);
    std::string s = text ? text : "";
    g_free(text);
    return s;
}

// The engine replays the recording, so it reads only as fast as it decodes: a starved machine
// slows it down instead of dropping samples a live receiver would lose.
TEST(LiveTextModes, RowsFromARealEngineNewestFirst) {
    TempDir dir;
    listening_test::make_recording(dir / "20m.iq");
    fs::create_directories(dir / "work");
    ScopedEnv home("HOME", dir.path().string()), offline("MORLITH_CALLSIGN_OFFLINE", std::string("1"));
    platform::Child::Options options;
    options.merge_errors = true;
    auto run = platform::run_captured(
        {bin("morlith"), "--config", "/dev/null", "--mode", "decoder", "--iq-file", (dir / "20m.iq").string(),
         "--iq-rate", "500000", "--start-utc", "20261018_070000", "--frequencies", "FT8:14.074M",
         "--center-frequency", "14175000", "--known-channels", "--known-modes", "cw,rtty", "--all-txt",
         (dir / "ALL.TXT").string(), "--work-dir", (dir / "work").string(), "--workers", "1", "--signal-journal",
         "off", "--no-daemon"},
        options, 300, nullptr, 1 << 20);
    // A failed run ends the test here with the engine's output as the message; the rows below are
    // made from that same text.
    ASSERT_EQ(run.exit_code, 0) << run.output;
    modes_gui::ModesTab tab((dir / "modes-tab.conf").string());
    for (const auto& line : lines_of(run.output)) tab.note_log(line, "RSPdx DX1");
    tab.flush();
    auto rows = lines_of(tab.text());
    // Two rows are the least that can show both RTTY and CW. The assertion also ends the test
    // before front() could be called on an empty list.
    ASSERT_GE(rows.size(), 2u) << tab.text();
    // Newest first: the row that spoke last is on top.
    const auto& first = tab.rows.rows().front();
    // The times are compared as strings. That works because they are zero-padded to one width, as
    // in "07:02:03", and holds only within one day. Equal times are allowed.
    for (const auto& r : tab.rows.rows()) EXPECT_LE(r.utc, first.utc);
    bool rtty = false, cw = false;
    for (const auto& r : tab.rows.rows()) {
        // Mode and callsign must meet in the same row. The mode is matched by its start, so
        // "RTTY-45" counts as RTTY, and the callsign anywhere in a cell that may list several.
        rtty = rtty || (r.mode.rfind("RTTY", 0) == 0 && r.callsigns.find("DL1ABC") != std::string::npos);
        cw = cw || (r.mode.rfind("CW", 0) == 0 && r.callsigns.find("W1AW") != std::string::npos);
    }
    EXPECT_TRUE(rtty) << tab.text();
    EXPECT_TRUE(cw) << tab.text();
}

TEST(LiveTextModes, CallsShowLiterallyAndTheOptionSurvivesARestart) {
    TempDir dir;
    std::string conf = (dir / "modes-tab.conf").string();
    {
        modes_gui::ModesTab tab(conf);
        tab.note_log("SIG CW 261018_070203 14.046700 MHz: text track=1 ch=cw20 calls=K1<B>Z text=\"<i>CQ</i>\"", "R");
        tab.flush();
        // Columns 5 and 6 hold the call and the text exactly as received, while column 7 holds the
        // text escaped for markup. Escaping the first two would show entities to the user; leaving
        // the last raw would turn <i> into formatting.
        EXPECT_EQ(cell(tab.store, 0, 5), "K1<B>Z");
        EXPECT_EQ(cell(tab.store, 0, 6), "<i>CQ</i>");
        EXPECT_NE(cell(tab.store, 0, 7).find("&lt;i&gt;CQ&lt;/i&gt;"), std::string::npos);
        EXPECT_FALSE(gtk_widget_get_visible(tab.placeholder));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tab.show_all), TRUE);
        gtk_widget_destroy(tab.root);
    }
    // Read once the first tab is gone, so a write at the toggle and one at teardown would both
    // satisfy it.
    EXPECT_EQ(read_file(conf), "all\n");
    modes_gui::ModesTab again(conf);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(again.show_all)));
    // Just the option comes back from the file. The rows of the first tab do not, so the
    // placeholder that its row had hidden shows again.
    EXPECT_TRUE(gtk_widget_get_visible(again.placeholder));
    gtk_widget_destroy(again.root);
}

void write_png(const fs::path& path) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 48);
    gdk_pixbuf_fill(p, 0x336699ff);
    // The first nullptr is the place for an error, the second ends the list of save options.
    gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(p);
}

TEST(LiveImages, CaptionsProgressOpenAndTrash) {
    TempDir dir;
    fs::path pictures = dir / "wefax";
    fs::create_directories(pictures);
    // The caption expected below comes from this name alone: date, time without its seconds, and
    // 7880 as the frequency in kHz.
    write_png(pictures / "wefax-20261018-070203-7880.png");
    // A real picture beside the folder rather than in it, so that a refusal is due to where it
    // lies and not to a missing or unreadable file.
    write_png(dir / "outside.png");
    images_gui::ImagesTab tab(pictures.string());
    std::vector<std::string> log;
    tab.log = [&log](const std::string& l) { log.push_back(l); };
    tab.scan();
    // The first line of the text belongs to the progress and is empty while nothing is received;
    // the captions follow, one to a line.
    EXPECT_EQ(tab.text(), "\nDWD Pinneberg 7880 kHz · 2026-10-18 07:02 UTC\n");
    tab.note_log("SIG WEFAX-120/576 261013_181530 8.503900 MHz: wefax-progress track=2147483648 ch=faxnmg8 lines=350",
                 "RX-888 · 1");
    // Just the progress line is compared: 8.503900 MHz becomes 8503.9 in kHz, and faxnmg8 becomes
    // the station's name.
    EXPECT_EQ(tab.text().substr(0, tab.text().find('\n')), "Receiving NMG New Orleans 8503.9: 350 lines");
    fs::path chart = pictures / "wefax-20261013-182530-8503.png";
    write_png(chart);
    tab.note_log("SIG WEFAX-120/576 261013_182530 8.503900 MHz: wefax-image track=2147483648 ch=faxnmg8 lines=1200 "
                 "path=\"" + chart.string() + "\"",
                 "RX-888 · 1");
    EXPECT_EQ(tab.pictures(), 2u);
    // The newest picture stands at the front of the queue. Its caption has 8503 kHz, as in the
    // file name, where the progress had 8503.9; the line count and the receiver come from the log
    // line, as the name holds neither.
    EXPECT_EQ(tab.views[images_gui::ImagesTab::fax].queue.front().caption,
              "NMG New Orleans 8503 kHz · 2026-10-13 18:25 UTC · 1200 lines · RX-888 · 1");
    // A path from a SIG line outside the picture folder is refused.
    tab.note_log("SIG WEFAX-120/576 261013_182530 8.503900 MHz: wefax-image track=1 ch=faxnmg8 lines=9 path=\"" +
                     (dir / "outside.png").string() + "\"",
                 "RX-888 · 1");
    EXPECT_EQ(tab.pictures(), 2u);
    std::string opened;
    // The opener is static, shared by all tabs, and the lambda put in its place refers to a local
    // string. It must be put back before that string goes. Keep to EXPECT until then: a failing
    // ASSERT would return early and leave the lambda behind.
    auto saved_opener = images_gui::ImagesTab::opener;
    images_gui::ImagesTab::opener = [&opened](const std::string& p, GtkWidget*, std::string&) {
        opened = p;
        return true;
    };
    EXPECT_TRUE(tab.open(chart.string(), nullptr));
    EXPECT_EQ(opened, chart.string());
    // Emptied so that the check after the three refusals shows that none of them reached the
    // opener.
    opened.clear();
    EXPECT_FALSE(tab.open((dir / "outside.png").string(), nullptr));
    EXPECT_FALSE(tab.open((pictures / "notes.txt").string(), nullptr));
    // This path begins with the picture folder but leads out of it through "..", so comparing the
    // beginning of the text would not be enough to refuse it.
    EXPECT_FALSE(tab.open((pictures / ".." / "outside.png").string(), nullptr));
    EXPECT_EQ(opened, "");
    images_gui::ImagesTab::opener = saved_opener;
    // The real discard moves the file to the XDG trash of the temporary home.
    EXPECT_TRUE(tab.trash(chart.string())) << tab.text();
    EXPECT_FALSE(fs::exists(chart));
    EXPECT_TRUE(fs::exists(fs::path(gtk_once.home) / "data" / "Trash" / "files" / chart.filename()));
    // The file has already left the folder, so a second discard of the same path fails, and the
    // count falls by one in all.
    EXPECT_FALSE(tab.trash(chart.string()));
    EXPECT_EQ(tab.pictures(), 1u);
    gtk_widget_destroy(tab.root);
}

// A loopback HTTPS server whose certificate is the test's own authority, serving one file.
struct FeedServer {
    std::unique_ptr<platform::Child> child;
    // Complete with the port, which is known only after the server has printed it.
    std::string url;
    FeedServer(const fs::path& dir, const std::string& body) {
        fs::create_directories(dir / "sdr");
        write_file(dir / "sdr" / "hwn.json", body);
        platform::Child::Options quiet;
        quiet.merge_errors = true;
        // The address is an IP number, so it has to appear as an IP entry in subjectAltName for a
        // client that verifies the host. With -nodes the key has no passphrase, and the server can
        // load it unattended.
        auto made = platform::run_captured({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                            (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days",
                                            "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                           quiet, 60, nullptr, 1 << 16);
        if (made.exit_code != 0) throw std::runtime_error(made.output);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The socket
        // already listens when the port is printed, so a client that waits for that line is not
        // turned away.
        write_file(dir / "serve.py",
                   "import http.server, ssl, sys, os\n"
                   "os.chdir(sys.argv[3])\n"
                   "s = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)\n"
                   "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                   "c.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                   "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
                   "print('port', s.server_address[1], flush=True)\n"
                   "s.serve_forever()\n");
        child = platform::Child::start({"/usr/bin/python3", "-u", (dir / "serve.py").string(), (dir / "cert.pem").string(),
                                        (dir / "key.pem").string(), dir.string()},
                                       quiet);
        std::string said;
        char buffer[256];
        // The line may arrive in pieces, so reading goes on until a newline. A result of 0 ends
        // the loop, a negative one just uses up one of the hundred tries.
        for (int i = 0; i < 100 && said.find('\n') == std::string::npos; ++i) {
            int n = child->read_some(buffer, sizeof buffer, 200);
            if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
            if (n == 0) break;
        }
        if (said.rfind("port ", 0) != 0) throw std::runtime_error("feed server: " + said);
        // The number conversion stops at the newline: "port 40123\n" gives 40123.
        url = "https://127.0.0.1:" + std::to_string(std::stoi(said.substr(5))) + "/sdr/hwn.json";
    }
    // The script serves forever, so it ends only when killed.
    ~FeedServer() { child->kill(); }
};

TEST(ListeningArea, LayoutWritesOnceAndTheNetFeedShowsThePresets) {
    TempDir dir;
    FeedServer feed(dir.path(), R"({"active": true, "level": 3})");
    ScopedEnv trust("CURL_CA_BUNDLE", (dir / "cert.pem").string());
    ScopedEnv address("MORLITH_NET_FEED_URL", feed.url);
    ScopedEnv presets("TELLOMAR_GUI_SHOW_PRESETS", std::nullopt);
    listening_gui::ListeningArea area;
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // A new widget has a floating reference. Sinking it makes the test the owner, as the page is
    // never put in a window, and the unref at the end releases it.
    g_object_ref_sink(page);
    listening_gui::ListeningArea::Hooks hooks;
    hooks.layout_path = (dir / "config" / "audio-layout.ini").string();
    std::vector<std::string> log;
    hooks.log = [&log](const std::string& l) { log.push_back(l); };
    area.build(page, hooks);
    area.console->ui().waterfall->stop();
    area.console->set_volume(10);
    area.console->set_volume(20);
    area.console->set_volume(30);
    // The write is deferred, so the loop has to run long enough for it to happen. One write in
    // all, holding volume=30, shows that neither the build nor the volumes 10 and 20 caused one of
    // their own.
    listening_test::pump(900);
    EXPECT_EQ(area.layout_writes, 1u);
    EXPECT_NE(read_file(dir / "config" / "audio-layout.ini").find("volume=30"), std::string::npos);
    // The mask with perms::all leaves out the set-id and sticky bits, so the comparison is with
    // plain 0700.
    EXPECT_EQ(fs::status(dir / "config").permissions() & fs::perms::all, fs::perms::owner_all);

    GtkWidget* box = area.console->ui().presets;
    EXPECT_FALSE(gtk_widget_get_visible(box));
    area.fetch_net();
    // The fetch finishes while the main loop runs, so the box can be checked only after the flag
    // has dropped.
    listening_test::wait_until([&] { return !area.net_fetching; }, "the feed is read", 30);
    EXPECT_TRUE(gtk_widget_get_visible(box)) << ::testing::PrintToString(log);
    gchar* tip = gtk_widget_get_tooltip_text(box);
    // A missing tooltip is null, which this comparison reports as a failure instead of crashing;
    // g_free accepts null too.
    EXPECT_STREQ(tip, "The Hurricane Watch Net is active (alert level 3)");
    g_free(tip);
    g_object_unref(page);
}

// The layout is the user's alone from its first write, whatever the umask: a fresh
// configuration folder 0700 and the file 0600.
TEST(ListeningArea, LayoutIsOwnerOnlyUnderAPermissiveUmask) {
    // Neither mask yields the wanted modes by itself: a folder made with 0777 would end up 0755 or
    // 0777, a file made with 0666 would be 0644 or 0666. The area has to ask for the narrow modes
    // itself.
    for (mode_t mask : {mode_t(022), mode_t(0)}) {
        TempDir dir;
        // The umask belongs to the whole process, so the old one is kept and put back. The
        // temporary folder is made before the change.
        const mode_t old = ::umask(mask);
        listening_gui::ListeningArea area;
        GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        g_object_ref_sink(page);
        listening_gui::ListeningArea::Hooks hooks;
        // Two levels are missing here, and both must come out 0700, not just the innermost.
        hooks.layout_path = (dir / "config" / "station" / "audio-layout.ini").string();
        area.build(page, hooks);
        area.console->ui().waterfall->stop();
        area.console->set_volume(40);
        // The write must happen while the test's umask is still in force, so the old one is
        // restored only after this wait.
        listening_test::wait_until([&] { return area.layout_writes > 0; }, "the layout is written", 30);
        ::umask(old);
        EXPECT_EQ(fs::status(dir / "config").permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(dir / "config" / "station").permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(hooks.layout_path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << "umask " << std::oct << mask;
        g_object_unref(page);
    }
}

}  // namespace
