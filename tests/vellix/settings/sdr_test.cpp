// The SDR Config page against a stand-in service: coalesced setting sends and the meter.
#include "vellix/settings/sdr.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/test_support.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/app.hpp"
#include "vellix/settings/fake_api.hpp"
#include "vellix/settings/gui.hpp"
#include "vellix/settings/pages.hpp"

namespace {

namespace json = boost::json;
namespace pages = vellix::pages;

// Each test gets a temporary folder, a fake service on a socket path inside it and a GTK window
// holding the built pages. Member order matters: the folder must exist before the config path and
// the socket path are derived from it, and it is destroyed after them.
struct SdrPage : ::testing::Test {
    testing_support::TempDir dir;
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    vellix_test::FakeApi fake{(dir / "settings.sock").string()};
    GtkWidget* window = nullptr;
    void SetUp() override {
        // The pages must be given the same socket path as the fake, or their requests would not
        // show up in fake.requests().
        pages::use_socket((dir / "settings.sock").string());
        vellix_test::gui_up();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 1000, 780);
        gtk_container_add(GTK_CONTAINER(window), pages::build(GTK_WINDOW(window), pages::Options{}));
        gtk_widget_show(window);
        pages::show_page("sdr");
        vellix_test::pump();
    }
    // Hands receiver entries straight to the painter, without a fetched list. The text must hold a
    // JSON array, since as_array() throws on other kinds.
    void paint(const std::string& entries) { pages::paint_radios(json::parse(entries).as_array()); }
};

// An rms of 0.01 is 20·log10(0.01) = -40 dB and a hold of 1.0 is 0 dB, the two numbers the meter
// test looks for. lna-state=0 puts the gain scale at its top.
const char* rsp1a = R"([{"serial":"1234","device":"RSP1A 1234","lo":7000000,"hi":7300000,"attached":false,
  "backend":"sdrplay","model":"RSP1A","saved":{},"meter":"OK LEVELS state=ready,rms=0.01,hold=1.0\n",
  "status":"OK RADIO lna-state=0,agc=on\n"}])";

TEST_F(SdrPage, GainMovesWithinAQuarterSecondMakeOneSend) {
    fake.answer("/api/radio", 200, R"({"ok":true,"reply":"OK"})");
    paint(rsp1a);
    ASSERT_EQ(pages::radios().cards.size(), 1u);
    pages::RadioCard* card = pages::radios().cards[0].get();
    ASSERT_NE(card->rf_gain, nullptr);
    double top = gtk_adjustment_get_upper(gtk_range_get_adjustment(GTK_RANGE(card->rf_gain)));
    // The main loop does not turn between the moves, so a delayed send cannot run among them. The
    // scale runs against lna-state: the last position, top - 3, must be sent as lna-state 3.
    for (double position : {top - 1, top - 2, top - 3}) gtk_range_set_value(GTK_RANGE(card->rf_gain), position);
    EXPECT_TRUE(testing_support::eventually([&] {
        vellix_test::pump(20);
        return gtk_label_get_text(GTK_LABEL(pages::app().footer)) == std::string("Receiver setting applied.");
    }));
    // The footer already reports success after one send; pumping on gives a second, unwanted send
    // time to arrive before the requests are counted.
    vellix_test::pump(400);
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("POST /api/radio ", 0), 0u);
    EXPECT_EQ(sent[0].substr(sent[0].find("\r\n\r\n") + 4), R"({"serial":"1234","set":{"lna-state":3}})");
}

TEST_F(SdrPage, RefusedSettingShowsTheServiceSentence) {
    fake.answer("/api/radio", 400, R"({"ok":false,"error":"that receiver is not shared by Vellix"})");
    paint(rsp1a);
    pages::RadioCard* card = pages::radios().cards[0].get();
    // The entry reports agc=on, so this is a real change; setting a switch to the state it already
    // has would emit no signal.
    gtk_switch_set_active(GTK_SWITCH(card->agc), FALSE);
    EXPECT_TRUE(testing_support::eventually([&] {
        vellix_test::pump(20);
        return gtk_label_get_text(GTK_LABEL(pages::app().footer)) ==
               std::string("Not applied: that receiver is not shared by Vellix");
    }));
}

TEST_F(SdrPage, MeterLightsSegmentsUpToTheAverage) {
    paint(rsp1a);
    pages::RadioCard* card = pages::radios().cards[0].get();
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(card->level))).rfind("average -40 · peak 0 dB", 0), 0u);
    vellix_test::pump(300);
    GtkAllocation area;
    gtk_widget_get_allocation(card->meter, &area);
    int x0 = 0, y0 = 0;
    // The picture is taken from the top-level window, so the meter's origin is first translated
    // into that window's coordinates.
    gtk_widget_translate_coordinates(card->meter, window, 0, 0, &x0, &y0);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), x0, y0, area.width, area.height);
    ASSERT_NE(shot, nullptr);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    double w = area.width - 8;
    auto green_at = [&](int segment) {
        // Samples one pixel inside a segment's left edge, past a margin of 4 on either side. With
        // a width of 408, w is 400 and segment 13 is read at 130 + 4 + 1 = 135. Rows are reached
        // by the stride, which may be longer than width times channels.
        int x = static_cast<int>(segment / 40.0 * w + 4 + 1);
        const guchar* p = pixels + 9 * stride + x * channels;
        return p[0] < 100 && p[1] > 180 && p[2] > 130 && p[2] < 190;
    };
    for (int i = 0; i <= 13; ++i) EXPECT_TRUE(green_at(i)) << "segment " << i;
    for (int i = 14; i < 39; ++i) EXPECT_FALSE(green_at(i)) << "segment " << i;
    g_object_unref(shot);
    pages::show_page("sdr");
    vellix_test::shoot(window, std::string(MORLITH_BIN_DIR) + "/../vellix-settings-sdr.png");
}

// Painting the same receiver twice must keep the very same card object, so the test compares
// addresses. An empty list then drops the card and uncovers the note.
TEST_F(SdrPage, SameReceiversKeepTheirCardsAndNoneShowsTheNote) {
    paint(rsp1a);
    pages::RadioCard* first = pages::radios().cards[0].get();
    paint(rsp1a);
    EXPECT_EQ(pages::radios().cards[0].get(), first);
    EXPECT_FALSE(gtk_widget_get_visible(pages::radios().empty_label));
    paint("[]");
    EXPECT_TRUE(pages::radios().cards.empty());
    EXPECT_TRUE(gtk_widget_get_visible(pages::radios().empty_label));
}

}  // namespace
