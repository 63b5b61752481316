// The settings pages in a real window under Xvfb, against the real service program and a
// stand-in that records what the pages send.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sys/stat.h>

#include <filesystem>

#include "platform/product_folders.hpp"
#include "support/test_support.hpp"
#include "vellix/service/program_fixture.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/app.hpp"
#include "vellix/settings/desktop.hpp"
#include "vellix/settings/fake_api.hpp"
#include "vellix/settings/gui.hpp"
#include "vellix/settings/pages.hpp"
#include "gtk_shared/ui_scale.hpp"

namespace {

namespace json = boost::json;
namespace pages = vellix::pages;

// Builds the pages in a new top-level window and returns it after a first pump. gui_up must come
// first, because the screen, the style and the widgets need an open display. The window stays
// alive after the return, and a test that wants it gone destroys it itself.
GtkWidget* show_pages() {
    vellix_test::gui_up();
    // The style goes to the screen, not to the window, and has to be there before the first layout
    // so that sizes and pictures come out styled.
    ui_scale::add_style(gdk_screen_get_default(), pages::window_css(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 780);
    gtk_container_add(GTK_CONTAINER(window), pages::build(GTK_WINDOW(window), pages::Options{}));
    // gtk_widget_show acts on the window alone. gtk_widget_show_all would also reveal the children
    // that pages::build left hidden, and the visibility checks would then mean nothing.
    gtk_widget_show(window);
    vellix_test::pump();
    return window;
}

// gtk_label_get_text hands back a pointer the label owns. Copying it into a string keeps the text
// valid when the label changes later.
std::string text_of(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

// Replaces the whole buffer; -1 means the text runs to its terminating null. The buffer emits its
// changed signal as it does for typing, so the page can count this as an edit.
void set_view(GtkWidget* view, const std::string& text) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
}

// Reads the settings and status back from the service instead of from the widgets, so a check on
// the result shows what the service holds. A reply that is not a JSON object throws and fails the
// test.
json::object state_of(const vellix_test::Vellix& service) {
    return json::parse(service.api("/api/state")).as_object();
}

// The order in SetUp matters: the service starts first, then the pages get its socket, then the
// window is built, and load fills the widgets last. If the ASSERT on load fails, gtest skips the
// test body, so a test can count on loaded pages.
struct RealService : ::testing::Test {
    vellix_test::Vellix service;
    GtkWidget* window = nullptr;
    void SetUp() override {
        // A piece of the settings without outer braces. The call sign is in lower case, and the
        // load test expects it back that way, so a change of case can only show after a save.
        service.start(R"("station":{"name":"Hilltop SDR","callsign":"g4abc","grid":"IO83"})");
        pages::use_socket(service.settings_socket);
        window = show_pages();
        ASSERT_TRUE(pages::load());
    }
};

// Filling widgets from code fires the same change signals as a user's typing. The load therefore
// has to end with dirty false and the unsaved mark hidden, and the first real edit has to turn
// both on.
TEST_F(RealService, LoadFillsTheWidgetsWithoutCountingEdits) {
    EXPECT_EQ(pages::field("listeners.max"), "10");
    EXPECT_EQ(pages::field("station.callsign"), "g4abc");
    EXPECT_EQ(text_of(pages::app().title), "g4abc · Hilltop SDR");
    EXPECT_FALSE(pages::dirty());
    EXPECT_FALSE(gtk_widget_get_visible(pages::app().unsaved));
    EXPECT_TRUE(pages::set_field("station.operator", "Ann"));
    EXPECT_TRUE(pages::dirty());
    EXPECT_TRUE(gtk_widget_get_visible(pages::app().unsaved));
    // An unknown key is reported by the return value alone. Tests that ignore the result of
    // set_field rely on their later checks to notice a mistyped key.
    EXPECT_FALSE(pages::set_field("no.such.key", "x"));
    vellix_test::shoot(window, std::string(MORLITH_BIN_DIR) + "/../vellix-settings-station.png");
}

TEST_F(RealService, SaveSendsTheCallSignUpperCasedAndBlockedAddressesAsAList) {
    pages::set_field("station.callsign", "g4abc/p");
    // Two spaces, one line end and trailing empty lines: any run of white space separates entries
    // and empty pieces are dropped, so exactly two strings reach the service, in the order typed.
    set_view(pages::app().banned, "203.0.113.7  203.0.113.0/24\n\n\n");
    ASSERT_TRUE(pages::save());
    EXPECT_EQ(text_of(pages::app().footer), "Saved.");
    EXPECT_FALSE(pages::dirty());
    json::object s = state_of(service).at("settings").as_object();
    EXPECT_EQ(s.at("station").at("callsign").as_string(), "G4ABC/P");
    EXPECT_EQ(json::serialize(s.at("access").at("banned")), R"(["203.0.113.7","203.0.113.0/24"])");
    EXPECT_EQ(pages::field("listeners.max"), "10");
}

TEST_F(RealService, RefusedSaveShowsTheServiceSentenceAndStaysDirty) {
    // Entry 0 is no address, entry 1 is a valid network, and entry 2 has a prefix longer than the
    // 32 bits of an IPv4 address. The footer names 0 and 2, so the positions count the good entry
    // as well, and the two complaints are joined with a semicolon.
    set_view(pages::app().banned, "nonsense\n10.0.0.0/8\n10.0.0.0/33\n");
    EXPECT_FALSE(pages::save());
    EXPECT_EQ(text_of(pages::app().footer), "Not saved: access.banned[0]: not an address or network: nonsense; "
                                            "access.banned[2]: not an address or network: 10.0.0.0/33");
    // The edit has to stay marked as unsaved after a refusal, so the user can correct the text and
    // save again.
    EXPECT_TRUE(pages::dirty());
}

// The block is made at the service behind the pages' back, so the list in the text view is out of
// date. Only the operator is edited here, and the save must not put the old empty list over the
// new block.
TEST_F(RealService, ABlockMadeAfterLoadingSurvivesASave) {
    service.api("/api/ban", "-X POST -d '{\"address\":\"198.51.100.9\"}'");
    pages::set_field("station.operator", "Ann");
    ASSERT_TRUE(pages::save());
    json::object s = state_of(service).at("settings").as_object();
    EXPECT_EQ(json::serialize(s.at("access").at("banned")), R"(["198.51.100.9"])");
    EXPECT_EQ(s.at("station").at("operator").as_string(), "Ann");
}

// Runs a separate listener process bound to its own loopback address, so that blocking it cannot
// hit other local connections. The steps are: join, appear in the list, be blocked through the
// dialog, be cut off, and stay blocked through a later save.
TEST_F(RealService, BlockEndsALiveListenerAndKeepsItsAddressOut) {
    FILE* listener = ::popen(("/usr/bin/python3 " + vellix_test::ws_listener() + " " + service.ws() +
                              " --bind 127.0.1.21 --read 30")
                                 .c_str(),
                             "r");
    // popen returns before the script has connected, so the service's own log tells when the
    // listener is really in.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return service.log().find("joined from 127.0.1.21") != std::string::npos; }));
    GtkTreeIter it;
    // Polls by hand, since this test starts no timers. The loop stops at the first row or after 50
    // rounds; the ASSERT after it tells the two apart and leaves the iterator on the row that gets
    // selected.
    for (int i = 0; i < 50 && !gtk_tree_model_get_iter_first(GTK_TREE_MODEL(pages::app().listener_store), &it); ++i) {
        pages::tick();
        vellix_test::pump(100);
    }
    ASSERT_TRUE(gtk_tree_model_get_iter_first(GTK_TREE_MODEL(pages::app().listener_store), &it));
    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(pages::app().listeners)), &it);
    {
        // The answer must be in place before the action that opens the dialog, and wait comes
        // before seen is read. The inner block ends the helper before the remaining steps.
        vellix_test::DialogAnswer ok(GTK_RESPONSE_OK);
        pages::act_on_listener(true);
        ok.wait();
        EXPECT_EQ(ok.seen, std::vector<std::string>{"Block 127.0.1.21?"});
    }
    EXPECT_EQ(text_of(pages::app().footer), "Blocked 127.0.1.21.");
    std::string lines;
    char chunk[4096];
    // fread returns 0 when the listener closes its output, so this loop also waits for the process
    // to end. Reading the output to its end before pclose keeps a full pipe from blocking the
    // script.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, listener)) > 0;) lines.append(chunk, n);
    ::pclose(listener);
    EXPECT_NE(lines.find("C "), std::string::npos) << lines;  // the session was ended, not left open
    EXPECT_EQ(lines.find("OPEN"), std::string::npos) << lines;
    auto banned = state_of(service).at("settings").at("access").at("banned").as_array();
    // Compares whole JSON values, so a longer entry that merely contains this address would not
    // match.
    EXPECT_NE(std::find(banned.begin(), banned.end(), json::value("127.0.1.21")), banned.end());
    // A later Save keeps the block.
    pages::set_field("station.operator", "Ann");
    ASSERT_TRUE(pages::save());
    banned = state_of(service).at("settings").at("access").at("banned").as_array();
    EXPECT_NE(std::find(banned.begin(), banned.end(), json::value("127.0.1.21")), banned.end());
}

// Setting the toggle from code runs its handler just as a click does. With no service to answer,
// the handler has to put the tick back, so the button does not claim a change that was not made.
TEST_F(RealService, SharingUntickedWhileTheServiceIsStopped) {
    service.stop();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(pages::app().sharing), FALSE);
    EXPECT_EQ(text_of(pages::app().footer), "Not changed: the Vellix service did not answer.");
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pages::app().sharing)));
    EXPECT_TRUE(pages::app().footer && gtk_style_context_has_class(gtk_widget_get_style_context(pages::app().footer), "error"));
}

// Checks both sides: the state comes from the service and the status line from the window. The
// test does not call tick in between, so the switch itself has to bring the new status onto the
// page.
TEST_F(RealService, SharingSwitchedOffAndOnAgain) {
    pages::set_sharing_switch(false);
    EXPECT_EQ(text_of(pages::app().footer), "Sharing stopped: listeners were let go and the station left the list.");
    EXPECT_FALSE(state_of(service).at("status").at("sharing").as_bool());
    EXPECT_EQ(text_of(pages::app().status_text), "Not sharing: your receivers are not on the web");
    pages::set_sharing_switch(true);
    EXPECT_TRUE(state_of(service).at("status").at("sharing").as_bool());
}

TEST_F(RealService, SwitchedOffReceiversAreSavedSwitchedOff) {
    // Adds a receiver straight to the page's list, so no hardware is needed. Its range is in Hz.
    // paint_devices has to run before the row's widgets are used, because the entry is added
    // without them.
    pages::app().devices.push_back({"rtl-sdr", "00000001", "RTL2838", true, true, 144e6, 146e6});
    pages::paint_devices();
    pages::Device& d = pages::app().devices.back();
    gtk_switch_set_active(GTK_SWITCH(d.share), FALSE);
    // The spin button works in MHz while the settings are in Hz: 144.5 here is saved as 144500000,
    // and the untouched top stays at 146000000.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(d.bottom), 144.5);
    ASSERT_TRUE(pages::save()) << text_of(pages::app().footer);
    json::array r = state_of(service).at("settings").at("receivers").as_array();
    // A receiver that is switched off is still sent, with its range, and marked as not enabled.
    // Leaving it out would lose the range the user had set.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].at("enabled").as_bool());
    EXPECT_EQ(r[0].at("lo").to_number<double>(), 144.5e6);
    EXPECT_EQ(r[0].at("hi").to_number<double>(), 146e6);
}

// The pages against a stand-in that records each request.
struct Recorded : ::testing::Test {
    testing_support::TempDir dir;
    vellix_test::FakeApi fake{(dir / "settings.sock").string()};
    GtkWidget* window = nullptr;
    void SetUp() override { pages::use_socket((dir / "settings.sock").string()); }
    // Joins the two texts into one reply without checking them, so both must be complete JSON
    // objects.
    void state(const std::string& status, const std::string& settings = "{}") {
        fake.answer("/api/state", 200, R"({"settings":)" + settings + R"(,"status":)" + status + "}");
    }
};

// The settings half of the state reply. One test finds "max":10 in this text and replaces it, so
// that spelling, without spaces, has to stay.
const char* on_the_air_settings = R"({"station":{"name":"Hilltop SDR","callsign":"","grid":"IO83"},
  "listeners":{"max":10},"network":{"port":8074,"upnp":false},"directory":{"listed":true,"id":"abc"},
  "relay":{"enabled":false,"fallback":true},"access":{"banned":[]},"content":{"modes":["USB"]},"receivers":[]})";

// The status half, with one listener for each form of the list text: direct and tuned, relayed
// without a frequency, and tuned through the port but not listening. Tests swap "sharing":true and
// "broker":true by searching this text, so both must keep their exact spelling.
const char* three_listeners = R"({"receivers":[{"device":"RTL-SDR 1","lo":144000000,"hi":146000000,"attached":false}],
  "started":[],"broker":true,"sharing":true,
  "listeners":[{"number":1,"address":"203.0.113.5","seconds":125,"relayed":false,"path":"direct","listening":true,"f":144300000,"mode":"USB"},
               {"number":2,"address":"203.0.113.6","seconds":59,"relayed":true,"listening":false},
               {"number":3,"address":"203.0.113.7","seconds":3,"relayed":false,"path":"port","listening":false,"f":145500000,"mode":"FM"}],
  "directory":{"state":"checked in","reachable":true,"address":"198.51.100.1:8074"},
  "reach":{"router":{"state":"off"},"fallback":false},"relay":{"state":"off"},"https":{}})";

// The status line draws on both halves of the reply: the receiver and the 3 listeners come from
// the status, the 10 from the settings. The 3 counts the entries in the list, although only one of
// them has listening set to true.
TEST_F(Recorded, OnTheAirListedAndReachable) {
    state(three_listeners, on_the_air_settings);
    window = show_pages();
    ASSERT_TRUE(pages::load());
    EXPECT_EQ(text_of(pages::app().status_text),
              std::string("On the air · 1 receiver · 3 of 10 listening · listed on ") + pages::site);
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(pages::app().dot), "good"));
    EXPECT_FALSE(gtk_widget_get_visible(pages::app().warning_card));
    EXPECT_EQ(text_of(pages::app().listening_title), "Listening now · 3 of 10");
    GtkTreeModel* m = GTK_TREE_MODEL(pages::app().listener_store);
    GtkTreeIter it;
    std::vector<std::string> tuned, times;
    // Walks the rows in list order; column 2 holds the tuning text and column 3 the time.
    // gtk_tree_model_get returns fresh copies of strings, so both are freed once stored, and -1
    // ends its argument list.
    for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *t = nullptr, *time = nullptr;
        gtk_tree_model_get(m, &it, 2, &t, 3, &time, -1);
        tuned.push_back(t);
        times.push_back(time);
        g_free(t);
        g_free(time);
    }
    // 144300000 Hz becomes 144.3 MHz. The second listener has no frequency, so nothing follows its
    // separator, not even the waterfall note. The third has one but is not listening, which adds
    // the note.
    EXPECT_EQ(tuned, (std::vector<std::string>{"direct · 144.3 MHz USB", "relay · ", "port · 145.5 MHz FM (waterfall only)"}));
    // 125 seconds are 2 minutes and 5 seconds. Seconds are padded to two digits and minutes are
    // not, so 3 seconds read 0:03.
    EXPECT_EQ(times, (std::vector<std::string>{"2:05", "0:59", "0:03"}));
    pages::show_page("overview");
    vellix_test::shoot(window, std::string(MORLITH_BIN_DIR) + "/../vellix-settings-overview.png");
}

// A long sentence in the footer wraps inside the window instead of widening it.
TEST_F(Recorded, ALongFooterSentenceWrapsInsideTheWindow) {
    state(three_listeners, on_the_air_settings);
    window = show_pages();
    ASSERT_TRUE(pages::load());
    pages::show_page("internet");
    vellix_test::pump();
    // Measured after the page change has been laid out, so the later comparison shows the effect
    // of the footer alone.
    int before = gtk_widget_get_allocated_width(window);
    std::string sentence = "Not registered: the secure connection to directory.example failed";
    while (sentence.size() < 400) sentence += ", and then it failed again";
    pages::say(sentence, "error");
    vellix_test::pump(300);
    // The label must keep the full sentence; shortening the text would also hold the width, but
    // would hide the reason from the user.
    EXPECT_EQ(text_of(pages::app().footer), sentence);
    EXPECT_LE(gtk_widget_get_allocated_width(window), before);
    vellix_test::shoot(window, std::string(MORLITH_BIN_DIR) + "/../vellix-settings-footer.png");
}

// The directory part still says checked in and reachable, and three listeners are still listed.
// The sharing flag has to win over all of that in the status line, the dot, the checklist and the
// way-in text.
TEST_F(Recorded, NotSharing) {
    std::string status = three_listeners;
    // 14 is the length of the text being replaced: 9 characters for the quoted key, 1 for the
    // colon and 4 for true.
    status.replace(status.find("\"sharing\":true"), 14, "\"sharing\":false");
    state(status, on_the_air_settings);
    window = show_pages();
    ASSERT_TRUE(pages::load());
    EXPECT_EQ(text_of(pages::app().status_text), "Not sharing: your receivers are not on the web");
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(pages::app().dot), "warning"));
    EXPECT_FALSE(gtk_widget_get_visible(pages::app().checklist_card));
    EXPECT_EQ(text_of(pages::app().way_in), "Not sharing: nothing is open to the internet.");
}

// The ban has to go out before the kick. The other way round, a listener just let go could join
// again before its address is blocked.
TEST_F(Recorded, BlockSendsTheBanThenTheKick) {
    state(three_listeners, on_the_air_settings);
    fake.answer("/api/ban", 200, R"({"ok":true})");
    fake.answer("/api/kick", 200, R"({"ok":true})");
    window = show_pages();
    ASSERT_TRUE(pages::load());
    GtkTreeIter it;
    ASSERT_TRUE(gtk_tree_model_get_iter_first(GTK_TREE_MODEL(pages::app().listener_store), &it));
    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(pages::app().listeners)), &it);
    EXPECT_TRUE(gtk_widget_get_sensitive(pages::app().block));
    // Drops the requests made while loading, so what is recorded from here on comes from the
    // action under test.
    fake.forget();
    {
        vellix_test::DialogAnswer cancel(GTK_RESPONSE_CANCEL);
        pages::act_on_listener(true);
        cancel.wait();
        EXPECT_EQ(cancel.seen, std::vector<std::string>{"Block 203.0.113.5?"});
    }
    // Cancel must send nothing at all. The row stays selected, so the second round acts on the
    // same listener.
    EXPECT_TRUE(fake.requests().empty());
    {
        vellix_test::DialogAnswer ok(GTK_RESPONSE_OK);
        pages::act_on_listener(true);
        ok.wait();
    }
    auto lines = fake.lines();
    // At least two, because other requests may follow the ban and the kick. An ASSERT, since the
    // next lines read the first two entries.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "POST /api/ban");
    EXPECT_EQ(lines[1], "POST /api/kick");
    const auto r = fake.requests();
    // The body starts after the blank line that ends the headers, four characters on from where it
    // is found. The ban names the address and the kick names the listener's number from the
    // status.
    EXPECT_EQ(r[0].substr(r[0].find("\r\n\r\n") + 4), R"({"address":"203.0.113.5"})");
    EXPECT_EQ(r[1].substr(r[1].find("\r\n\r\n") + 4), R"({"number":1})");
    EXPECT_EQ(text_of(pages::app().footer), "Blocked 203.0.113.5.");
}

// A request that gets no answer may still have been carried out, so it must not be repeated.
// Putting the tick back also fires the toggle's signal, and that must not send a second request
// either. The single recorded line covers both.
TEST_F(Recorded, SharingWithoutAnAnswerIsNotSentTwice) {
    state(three_listeners, on_the_air_settings);
    fake.raw("/api/sharing", "");  // closes without a word
    window = show_pages();
    ASSERT_TRUE(pages::load());
    fake.forget();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(pages::app().sharing), FALSE);
    vellix_test::pump(100);
    EXPECT_EQ(fake.lines(), std::vector<std::string>{"POST /api/sharing"});
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pages::app().sharing)));
    EXPECT_EQ(text_of(pages::app().footer), "Not changed: the Vellix service did not answer.");
}

// The window is hidden and the record emptied before the timers start, so a request seen during
// the long pump could only be a poll from a hidden window. Showing the window again has to bring
// the polls back without a restart of the timers.
TEST_F(Recorded, AHiddenWindowSendsNoPolls) {
    state(three_listeners, on_the_air_settings);
    window = show_pages();
    ASSERT_TRUE(pages::load());
    gtk_widget_hide(window);
    fake.forget();
    pages::start_timers();
    vellix_test::pump(10000);
    EXPECT_TRUE(fake.requests().empty());
    gtk_widget_show(window);
    // Timers fire only while the main loop runs, so the condition pumps it on each try.
    EXPECT_TRUE(testing_support::eventually([&] {
        vellix_test::pump(20);
        return !fake.requests().empty();
    }));
    EXPECT_EQ(fake.lines()[0], "GET /api/state");
}

// The second receiver is not available, yet it is found and listed like the first. New ones arrive
// switched off with their details greyed out, so nothing is shared until the user asks for it.
TEST_F(Recorded, FindDevicesAddsNewReceiversSwitchedOff) {
    state(three_listeners, on_the_air_settings);
    fake.answer("/api/devices", 200,
                R"([{"backend":"rtl-sdr","serial":"00000001","model":"RTL2838","available":true},
                    {"backend":"sdrplay","serial":"1234","model":"RSP1A","available":false}])");
    window = show_pages();
    ASSERT_TRUE(pages::load());
    pages::find_devices();
    EXPECT_EQ(text_of(pages::app().devices_status), "2 found, 2 new: switch on the ones to share.");
    ASSERT_EQ(pages::app().devices.size(), 2u);
    // This reference is read only before the next search, which may change the list. Later lines
    // look the entry up again.
    const pages::Device& rtl = pages::app().devices[0];
    EXPECT_FALSE(rtl.enabled);
    EXPECT_EQ(rtl.lo, 144e6);
    EXPECT_EQ(rtl.hi, 146e6);
    EXPECT_FALSE(gtk_widget_get_sensitive(rtl.details));
    EXPECT_EQ(text_of(pages::app().devices[1].hint), "Covers 0.3 MHz of the 8 MHz this receiver can take at once.");
    // The same two devices come back and are recognised, so the list stays at two and the message
    // drops its part about new ones.
    pages::find_devices();
    EXPECT_EQ(text_of(pages::app().devices_status), "2 found.");
    EXPECT_EQ(pages::app().devices.size(), 2u);
    // The bottom is still 144 MHz, so the range is now 4 MHz against a limit of 2. The hint has to
    // follow the spin button at once, without a save.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(pages::app().devices[0].top), 148);
    EXPECT_EQ(text_of(pages::app().devices[0].hint), "4.00 MHz is too wide: this receiver covers up to 2 MHz at once.");
    pages::show_page("receivers");
    vellix_test::shoot(window, std::string(MORLITH_BIN_DIR) + "/../vellix-settings-receivers.png");
}

// The stored limit of 500 is beyond what the widget can hold, so the page shows 200. Saving
// another field must send the 500 back, because the user did not touch the limit. Reading each
// widget at save time would silently change it.
TEST_F(Recorded, ClampedValuesAreNotSavedUnlessEdited) {
    std::string settings = on_the_air_settings;
    settings.replace(settings.find("\"max\":10"), 8, "\"max\":500");
    state(three_listeners, settings);
    // The service says what it took instead, as it answers the value kept from the file.
    fake.answer("/api/settings", 200,
                R"j({"ok":true,"restart":false,"notes":["listeners.max 500 is out of range: 200 is used (1 to 200)"]})j");
    window = show_pages();
    ASSERT_TRUE(pages::load());
    EXPECT_EQ(pages::field("listeners.max"), "200");
    pages::set_field("station.name", "Ridge SDR");
    ASSERT_TRUE(pages::save());
    // The note from the reply follows a fixed sentence, and the page adds the closing full stop
    // that the note lacks.
    EXPECT_EQ(text_of(pages::app().footer), "Saved. The service changed what it could not take: listeners.max 500 is out "
                                            "of range: 200 is used (1 to 200).");
    vellix_test::shoot(window, std::string(MORLITH_BIN_DIR) + "/../vellix-settings-notes.png");
    std::string put;
    // rfind with position 0 tests whether the request starts with PUT. If there were several, the
    // last one would be kept.
    for (const auto& r : fake.requests())
        if (r.rfind("PUT ", 0) == 0) put = r.substr(r.find("\r\n\r\n") + 4);
    json::object sent = json::parse(put).as_object();
    EXPECT_EQ(sent.at("listeners").at("max").to_number<double>(), 500);
    EXPECT_EQ(sent.at("station").at("name").as_string(), "Ridge SDR");
}

// The status says the broker is not running, and the path set here lies in an empty folder, so
// starting it fails. The service itself did reply, so the result is still answered and the failure
// shows only in the footer.
TEST_F(Recorded, ABrokerThatCannotBeStartedIsReported) {
    std::string status = three_listeners;
    status.replace(status.find("\"broker\":true"), 13, "\"broker\":false");
    state(status, on_the_air_settings);
    window = show_pages();
    vellix::desktop::set_broker_program((dir / "missing").string());
    EXPECT_EQ(pages::reach_service(), pages::Reach::answered);
    vellix::desktop::set_broker_program("");
    EXPECT_EQ(text_of(pages::app().footer),
              "Could not start your receiver broker (vellix-broker). Reinstalling Vellix may help.");
}

// The desktop program may build the pages more than once in a process: the last build's
// widgets are the ones read and saved.
TEST_F(Recorded, PagesBuiltAgainSaveTheirOwnWidgets) {
    state(three_listeners, on_the_air_settings);
    fake.answer("/api/settings", 200, R"({"ok":true,"restart":false})");
    // Kept alive until the end, so both sets of widgets exist during the save and a mix-up between
    // them would show in the request.
    GtkWidget* first = show_pages();
    window = show_pages();
    ASSERT_TRUE(pages::load());
    pages::set_field("station.name", "Ridge SDR");
    // The toplevel of the title label tells which build the shared page state refers to; it has to
    // be the second window.
    GtkWidget* shown = gtk_widget_get_toplevel(pages::app().title);
    ASSERT_TRUE(pages::save());
    std::string put;
    for (const auto& r : fake.requests())
        if (r.rfind("PUT ", 0) == 0) put = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(json::parse(put).at("station").at("name").as_string(), "Ridge SDR");
    EXPECT_EQ(shown, window);
    gtk_widget_destroy(first);
}

// Shown in a window that measures every page, the pages come back one a frame, the page in
// sight at once; a page asked for meanwhile comes at once.
TEST(HeldPages, ComeBackOneAFrameAndAPageAskedForComesAtOnce) {
    GtkWidget* window = show_pages();
    auto& a = pages::app();
    // Counts the stack's children by their own visible flag, which does not depend on which page
    // the stack is showing. The list returned by GTK belongs to the caller and is freed, while the
    // children are not.
    auto visible_pages = [&] {
        int n = 0;
        GList* children = gtk_container_get_children(GTK_CONTAINER(a.stack));
        for (GList* l = children; l; l = l->next) n += gtk_widget_get_visible(GTK_WIDGET(l->data));
        g_list_free(children);
        return n;
    };
    const int all = visible_pages();
    // With at least 4 pages, 3 or more are held back, so some are still waiting after one has been
    // asked for.
    ASSERT_GE(all, 4);
    ASSERT_EQ(pages::visible_page(), "overview");
    ASSERT_TRUE(gtk_widget_get_visible(a.checklist_card));
    pages::hold_back_pages();
    EXPECT_EQ(visible_pages(), 1);
    EXPECT_EQ(pages::visible_page(), "overview");
    const std::size_t held = a.held_pages.size();
    EXPECT_EQ(held, static_cast<std::size_t>(all - 1));
    pages::show_page("internet");
    EXPECT_EQ(pages::visible_page(), "internet");
    // The page in sight and the one asked for: with 4 pages, 3 were held and 2 still are.
    EXPECT_EQ(visible_pages(), 2);
    EXPECT_EQ(a.held_pages.size(), held - 1);
    // One a frame: the window paints at least once between two of them.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    // A widget has a frame clock once it is realized, so this also shows that the window is really
    // up.
    ASSERT_NE(clock, nullptr);
    const gint64 first = gdk_frame_clock_get_frame_counter(clock);
    const gint64 began = g_get_monotonic_time();
    // The monotonic clock counts microseconds, so the limit is 10 seconds. The loop does not
    // block: it sleeps for a millisecond when there was nothing to dispatch and goes straight on
    // otherwise.
    while (!a.held_pages.empty() && g_get_monotonic_time() - began < 10'000'000)
        g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
    EXPECT_TRUE(a.held_pages.empty());
    // After the page asked for, held - 1 pages remain, and between that many frames lie held - 2
    // steps. With 3 held, 2 come back later and the counter must move by at least 1.
    EXPECT_GE(gdk_frame_clock_get_frame_counter(clock) - first, static_cast<gint64>(held - 2));
    EXPECT_EQ(visible_pages(), all);
    EXPECT_EQ(pages::visible_page(), "internet");
    // Holding a page back must not disturb what is shown inside it, so the card has to be as
    // visible as it was at the start.
    EXPECT_TRUE(gtk_widget_get_visible(a.checklist_card));
    gtk_widget_destroy(window);
}

// Feeds complete state replies straight into port_warning, without a service or a window. An empty
// kind stands for no warning.
TEST(PortWarning, CgnatAndRouterCases) {
    vellix_test::gui_up();
    auto warn = [](const std::string& status, const std::string& settings) {
        return pages::port_warning(R"({"status":)" + status + R"(,"settings":)" + settings + "}");
    };
    // A piece without outer braces, so each case can add its own reach part before closing the
    // object.
    const std::string checked = R"("directory":{"state":"checked in","reachable":false,"probed":5},"sharing":true)";
    auto cgnat = warn("{" + checked + R"(,"reach":{"fallback":false,"router":{"state":"cgnat","external_ip":"100.64.1.2"}}})",
                      R"({"relay":{"fallback":true},"network":{"port":8074,"upnp":false}})");
    EXPECT_EQ(cgnat.kind, "cgnat");
    EXPECT_EQ(cgnat.title, "Warning: listeners cannot reach this computer directly");
    // Both sides are cut to 140 characters, so just the opening is compared, including the
    // router's outside address taken from the reply.
    EXPECT_EQ(cgnat.text.substr(0, 140),
              std::string("Your internet provider gives this connection no public address of its own (carrier-grade NAT, "
                          "100.64.1.2), so no port can be opened for it. Vellix ")
                  .substr(0, 140));
    auto router = warn("{" + checked + R"(,"reach":{"fallback":false,"router":{"state":"refused"}}})",
                       R"({"relay":{"fallback":false},"network":{"port":8074,"upnp":true}})");
    EXPECT_EQ(router.kind, "router");
    // The port comes from the settings and the reason from the router state. The 80 characters end
    // just after the word Until.
    EXPECT_EQ(router.text.substr(0, 80), "Vellix could not open port 8074 on your router: the router did not agree. Until ");
    // Automatic opening off: a refusing router is no warning; a pending check neither.
    EXPECT_EQ(warn("{" + checked + R"(,"reach":{"router":{"state":"taken"}}})", R"({"network":{"upnp":false}})").kind, "");
    EXPECT_EQ(warn(R"({"directory":{"state":"checked in","probing":true},"reach":{"router":{"state":"refused"}}})",
                   R"({"network":{"upnp":true}})")
                  .kind,
              "");
    // Success is told by the reached flag, and a reply with empty settings is enough for it. Text
    // that is not JSON gives no warning instead of an exception.
    EXPECT_TRUE(warn(R"({"directory":{"state":"checked in","reachable":true},"reach":{}})", "{}").reached);
    EXPECT_EQ(pages::port_warning("not json").kind, "");
}

// The width is top minus bottom in MHz, checked against the limit of the backend: 148 - 144 = 4
// exceeds 2, while 7.3 - 7.0 = 0.3 fits into 8.
TEST(ReceiverRange, HintsByBackend) {
    const char* t = nullptr;
    EXPECT_EQ(pages::range_hint("rtl-sdr", 144, 148, &t), "4.00 MHz is too wide: this receiver covers up to 2 MHz at once.");
    EXPECT_STREQ(t, "error");
    EXPECT_EQ(pages::range_hint("sdrplay", 7.0, 7.3, &t), "Covers 0.3 MHz of the 8 MHz this receiver can take at once.");
    // The pointer still holds "error" from the call before, so range_hint has to reset it when the
    // range is fine.
    EXPECT_EQ(t, nullptr);
    // Equal ends are refused as well: the top has to be strictly above the bottom.
    EXPECT_EQ(pages::range_hint("sdrplay", 7.0, 7.0, &t), "The top of the range must be above its bottom.");
    EXPECT_EQ(pages::range_hint("rtl-sdr", 7.0, 14.35, &t),
              "7.35 MHz is too wide: this receiver covers up to 2 MHz at once.");
}

// The second RADIO line replaces a and keeps b. The ERR line, the line without pairs and the piece
// without an equals sign leave nothing behind, so two names remain. The size is checked first
// because looking up a key with brackets can add it.
TEST(EngineLines, LaterKeysReplaceEarlierOnes) {
    auto map = pages::engine_lines("OK RADIO a=1,b=2\nOK RADIO a=3\nERR x=1\nOK EMPTY\nOK GAIN junk,c=4");
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map["RADIO"]["a"], "3");
    EXPECT_EQ(map["RADIO"]["b"], "2");
    EXPECT_EQ(map["GAIN"]["c"], "4");
}

// Inside another program's window the rules must not reach the host's own widgets. Every selector
// in a comma list needs the prefix, or the later ones would apply everywhere, and rules for
// windows and tooltips are left out.
TEST(StyleSheets, EmbeddedFormScopesRulesAndDropsHostOnes) {
    std::string css = pages::embedded_css();
    EXPECT_NE(css.find(".vellix-pages label { color: #E9F1F9; }\n"), std::string::npos);
    EXPECT_NE(css.find(".vellix-pages menuitem:hover {"), std::string::npos);
    EXPECT_EQ(css.find(".vellix-pages window"), std::string::npos);
    EXPECT_EQ(css.find(".vellix-pages tooltip"), std::string::npos);
    EXPECT_NE(css.find(".vellix-pages entry, .vellix-pages spinbutton, .vellix-pages combobox button {"),
              std::string::npos);
    EXPECT_EQ(css[0], '.');
}

}  // namespace

// Both lengths are scaled and keep their unit: 4 times 1.5 is 6 and 6 times 1.5 is 9.
TEST(Scaling, StyleLengthsFollowTheFactor) {
    EXPECT_EQ(ui_scale::scale_css("padding: 4px 6px", 1.5), "padding: 6px 9px");
}

namespace {

// The hint gives the middle of the square. J is the tenth letter, so JJ00 starts at 9 × 20 - 180 =
// 0° east and 9 × 10 - 90 = 0° north; half of its 2° by 1° gives 1.0° E, 0.5° N. JJ00aa is so
// small that its middle rounds to 0.0. The refused ones are too short, or use a letter past R or
// past x.
TEST(PageHints, GridSquareAndUploadEstimate) {
    show_pages();
    struct Case {
        const char* grid;
        const char* hint;
        bool invalid;
    } cases[] = {
        {"jj00", "On the map at about 0.5° N, 1.0° E.", false},
        {"JJ00aa", "On the map at about 0.0° N, 0.0° E.", false},
        {"AA00", "On the map at about 89.5° S, 179.0° W.", false},
        {"JJ0", "Not a grid square: two letters A–R, two digits, and optionally two letters a–x.", true},
        {"SA00", "Not a grid square: two letters A–R, two digits, and optionally two letters a–x.", true},
        {"JJ00ay", "Not a grid square: two letters A–R, two digits, and optionally two letters a–x.", true},
    };
    for (const auto& c : cases) {
        pages::set_field("station.grid", c.grid);
        EXPECT_EQ(text_of(pages::app().grid_hint), c.hint) << c.grid;
        EXPECT_EQ(gtk_style_context_has_class(gtk_widget_get_style_context(pages::app().grid_entry), "invalid"),
                  c.invalid)
            << c.grid;
    }
    // 960 for 16 places is 60 kbit/s a place. 17 places make 1020, which is shown in Mbit/s with
    // one decimal.
    pages::set_field("listeners.max", "16");
    EXPECT_EQ(text_of(pages::app().upload), "Uses about 960 kbit/s of your upload when every place is taken.");
    pages::set_field("listeners.max", "17");
    EXPECT_EQ(text_of(pages::app().upload), "Uses about 1.0 Mbit/s of your upload when every place is taken.");
}

// Works on the widgets alone, so no service is needed. Switching back has to restore the rows,
// because the user may try the mode without saving.
TEST(PageHints, RelayModeSwapsTheRows) {
    show_pages();
    pages::set_field("relay.enabled", "true");
    EXPECT_FALSE(gtk_widget_get_visible(pages::app().upnp_row));
    // The fallback row keeps a companion widget in its object data under the key "line", and that
    // has to be hidden too.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(g_object_get_data(G_OBJECT(pages::app().fallback_row), "line"))));
    EXPECT_TRUE(gtk_widget_get_visible(pages::app().relay_key_row));
    EXPECT_TRUE(gtk_widget_get_visible(pages::app().relay_note));
    pages::set_field("relay.enabled", "false");
    EXPECT_TRUE(gtk_widget_get_visible(pages::app().upnp_row));
    EXPECT_FALSE(gtk_widget_get_visible(pages::app().relay_key_row));
}

// The stay-on-air verb answers on the main loop: it runs until the change is done.
void wait_for_stay() {
    // The count bounds the wait, so a verb that does not finish cannot hang the test run. The
    // function returns in both cases and leaves it to the caller's checks to notice.
    for (int i = 0; i < 2000 && pages::app().stay_changing; ++i) vellix_test::pump(10);
}

TEST(StayOnAir, AFailingVerbShowsAFailureAndTheSwitchFollowsTheSystem) {
    testing_support::TempDir dir;
    // Moves the program data folder into the temporary one. It has to be set before the folder and
    // marker paths below are asked for, or the test would touch the real ones.
    testing_support::ScopedEnv program{"PROGRAMDATA", (dir / "program").string()};
    std::string data = platform::web_sdr_data_folder().string();
    std::filesystem::create_directories(data);
    std::string script = (dir / "elevate").string();
    testing_support::ScopedEnv elevate{"VELLIX_ELEVATE", script};
    // The marker file is what the switch is compared with: while it exists, the system counts as
    // staying on the air.
    testing_support::write_file(platform::stay_on_air_marker(), "on\n");
    testing_support::write_file(script, "#!/bin/sh\nexit 1\n");
    ::chmod(script.c_str(), 0755);
    show_pages();
    // With quiet_stay set, moving the switch runs no command, which gives a known starting point.
    // It is cleared again so the next flip counts as the user's.
    pages::app().quiet_stay = true;
    gtk_switch_set_active(GTK_SWITCH(pages::app().stay_switch), FALSE);
    pages::app().quiet_stay = false;
    gtk_switch_set_active(GTK_SWITCH(pages::app().stay_switch), TRUE);
    wait_for_stay();
    EXPECT_EQ(text_of(pages::app().footer), "The system did not allow that change.");
    // The switch is on because the marker still exists, not because the request was kept. In the
    // second half the script removes the marker and succeeds, and the switch ends up off.
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(pages::app().stay_switch)));
    testing_support::write_file(script, "#!/bin/sh\nrm -f " + platform::stay_on_air_marker().string() + "\nexit 0\n");
    gtk_switch_set_active(GTK_SWITCH(pages::app().stay_switch), FALSE);
    wait_for_stay();
    EXPECT_EQ(text_of(pages::app().footer), "Your receivers run only while you are logged in.");
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(pages::app().stay_switch)));
}

TEST(StayOnAir, AHungVerbIsEndedWithItsChildrenWhileTheWindowStaysLive) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv program{"PROGRAMDATA", (dir / "program").string()};
    std::filesystem::create_directories(platform::web_sdr_data_folder());
    std::string script = (dir / "elevate").string(), child = (dir / "child").string();
    testing_support::ScopedEnv elevate{"VELLIX_ELEVATE", script};
    // The verb starts a helper of its own and then never ends.
    testing_support::write_file(script, "#!/bin/sh\nsleep 300 &\necho $! > " + child + "\nwait\n");
    ::chmod(script.c_str(), 0755);
    show_pages();
    // A short limit, so the hung script is ended soon. The setting outlives this test, so it is
    // raised again once the wait is over.
    vellix::desktop::set_elevation_limit(2);
    int ticks = 0;
    // Counts turns of the main loop while the verb hangs; a blocking wait would leave the count
    // near zero. The callback writes to a local variable, so the source has to be removed before
    // the test returns.
    guint source = g_timeout_add(100, [](gpointer n) -> gboolean {
        ++*static_cast<int*>(n);
        return G_SOURCE_CONTINUE;
    }, &ticks);
    bool before = gtk_switch_get_active(GTK_SWITCH(pages::app().stay_switch));
    gtk_switch_set_active(GTK_SWITCH(pages::app().stay_switch), !before);
    wait_for_stay();
    g_source_remove(source);
    vellix::desktop::set_elevation_limit(120);
    EXPECT_GE(ticks, 5);  // the main loop ran while the verb hung
    EXPECT_EQ(text_of(pages::app().footer), "The system did not allow that change.");
    EXPECT_EQ(gtk_switch_get_active(GTK_SWITCH(pages::app().stay_switch)), before);
    // The script wrote the process number of its own child. Ending just the script would leave
    // that sleep running.
    pid_t helper = std::stoi(testing_support::read_file(child));
    EXPECT_TRUE(testing_support::eventually([&] {
        // An empty read means the process is gone. State Z after the bracketed name means it has
        // ended but has not been collected by its parent yet, which counts as ended too.
        std::string stat = testing_support::read_file("/proc/" + std::to_string(helper) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
}

// A second flip of the switch while the verb still runs (an impatient user) starts no second
// elevated command: the switch keeps what was asked until the first one is done.
TEST(StayOnAir, AFlipWhileTheVerbRunsStartsNoSecondCommand) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv program{"PROGRAMDATA", (dir / "program").string()};
    std::string data = (dir / "program" / platform::web_sdr_folder_name).string(), calls = (dir / "calls").string();
    std::filesystem::create_directories(data);
    std::string script = (dir / "elevate").string();
    testing_support::ScopedEnv elevate{"VELLIX_ELEVATE", script};
    // Appends its arguments to a file, so that file shows how many commands ran. The one-second
    // sleep leaves time for the second flip, and the marker is written only when asked to switch
    // on.
    testing_support::write_file(script, "#!/bin/sh\necho \"$2 $3\" >> " + calls + "\nsleep 1\n[ \"$3\" = on ] && echo on > " +
                                            data + "/stay-on-air\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    show_pages();
    pages::app().quiet_stay = true;
    gtk_switch_set_active(GTK_SWITCH(pages::app().stay_switch), FALSE);
    pages::app().quiet_stay = false;
    // Set up before the first flip and due after 300 ms, so it fires inside wait_for_stay while
    // the script is still asleep.
    guint again = g_timeout_add(300, [](gpointer) -> gboolean {
        gtk_switch_set_active(GTK_SWITCH(pages::app().stay_switch), FALSE);
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_switch_set_active(GTK_SWITCH(pages::app().stay_switch), TRUE);
    wait_for_stay();
    // Keeps the loop going longer than the script's sleep, so a second command, if one had been
    // started, would have left its line in the file.
    vellix_test::pump(1500);
    // The timer removes itself when it fires, and GLib complains about removing a source that no
    // longer exists.
    if (g_main_context_find_source_by_id(nullptr, again)) g_source_remove(again);
    wait_for_stay();
    EXPECT_EQ(testing_support::read_file(calls), "--stay-on-air on\n");
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(pages::app().stay_switch)));
    EXPECT_EQ(text_of(pages::app().footer), "Your receivers now keep going when you log out and after a restart.");
}

}  // namespace
