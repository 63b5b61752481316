// The settings program's start-up, page argument, close prompt and window size, run in
// this process under Xvfb against a stand-in service.
#include "vellix/settings/program.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "vellix/settings/fake_api.hpp"
#include "vellix/settings/gui.hpp"
#include "vellix/settings/app.hpp"
#include "vellix/settings/pages.hpp"

namespace {

namespace pages = vellix::pages;

// One reply with both halves, enough for the window to load. The operator is empty, so setting it
// to Ann in the tests below is a real edit.
const char* state = R"({"settings":{"station":{"name":"Hilltop SDR","operator":""},"listeners":{"max":10},
  "network":{"port":8074},"access":{"banned":[]},"content":{"modes":[]},"receivers":[]},
  "status":{"receivers":[],"started":[],"listeners":[],"broker":true,"sharing":true,"directory":{}}})";

// Runs the program with these arguments; `during` runs once the window is up and loaded.
int run(std::vector<std::string> args, std::function<void()> during) {
    // The pages' stack exists once the window has been built, which is the sign for `during` to
    // run. The result is the program's exit code, and `during` has to end the program itself, by
    // closing or destroying the window.
    return vellix_test::run_program(std::move(args), [] { return pages::app().stack != nullptr; }, std::move(during));
}

// The folder is declared first because the socket path and the configuration folder are built from
// it. XDG_CONFIG_HOME points into it, so a test neither reads nor changes the user's own
// configuration.
struct Program : ::testing::Test {
    testing_support::TempDir dir;
    std::string socket = (dir / "settings.sock").string();
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    void SetUp() override { vellix_test::gui_up(); }
};

// Nothing listens on the socket path. The dialog's answer is prepared before run, since the
// program waits on that dialog before it can return 1.
TEST_F(Program, NoServiceSaysSoAndEndsWithOne) {
    testing_support::ScopedEnv env{"VELLIX_SETTINGS_SOCKET", socket};
    vellix_test::DialogAnswer close(GTK_RESPONSE_CLOSE);
    EXPECT_EQ(run({"vellix-settings"}, [] {}), 1);
    EXPECT_EQ(close.seen, std::vector<std::string>{"The Vellix service is not running."});
}

// Here something does listen but closes without a reply, which has to lead to a different dialog
// from the one for a stopped service. Just the start and the end of its title are compared; what
// stands between them is left open.
TEST_F(Program, ARefusingServiceOffersTheOwnerChange) {
    vellix_test::FakeApi fake{socket};
    fake.raw("/api/state", "");  // the service closes on an account it does not trust
    testing_support::ScopedEnv env{"VELLIX_SETTINGS_SOCKET", socket};
    vellix_test::DialogAnswer close(GTK_RESPONSE_CLOSE);
    EXPECT_EQ(run({"vellix-settings"}, [] {}), 1);
    ASSERT_EQ(close.seen.size(), 1u);
    EXPECT_EQ(close.seen[0].rfind("Make ", 0), 0u);
    EXPECT_NE(close.seen[0].find(" the station owner?"), std::string::npos);
}

// The word after the program name picks the first page. Page and size are read inside the
// callback, while the window still exists. With no edits, closing asks nothing and the program
// ends with 0.
TEST_F(Program, PageArgumentAndQuietClose) {
    vellix_test::FakeApi fake{socket};
    fake.answer("/api/state", 200, state);
    testing_support::ScopedEnv env{"VELLIX_SETTINGS_SOCKET", socket};
    std::string shown;
    int width = 0, height = 0;
    EXPECT_EQ(run({"vellix-settings", "internet"},
                  [&] {
                      shown = pages::visible_page();
                      gtk_window_get_default_size(GTK_WINDOW(vellix::settings_window()), &width, &height);
                      vellix_test::shoot(vellix::settings_window(),
                                         std::string(MORLITH_BIN_DIR) + "/../vellix-settings-internet.png");
                      gtk_window_close(GTK_WINDOW(vellix::settings_window()));
                  }),
              0);
    EXPECT_EQ(shown, "internet");
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 780);
}

TEST_F(Program, ClosingWithEditsAsksAndDiscardSendsNothing) {
    vellix_test::FakeApi fake{socket};
    fake.answer("/api/state", 200, state);
    testing_support::ScopedEnv env{"VELLIX_SETTINGS_SOCKET", socket};
    // Response 1 is the dialog's own number for discarding; GTK's built-in responses are negative.
    vellix_test::DialogAnswer discard(1);
    EXPECT_EQ(run({"vellix-settings"},
                  [&] {
                      pages::set_field("station.operator", "Ann");
                      fake.forget();
                      gtk_window_close(GTK_WINDOW(vellix::settings_window()));
                  }),
              0);
    EXPECT_EQ(discard.seen, std::vector<std::string>{"Save your changes?"});
    // Other requests, such as a poll of the state, are allowed here; a PUT would mean the
    // discarded edit was saved after all.
    for (const auto& line : fake.lines()) EXPECT_EQ(line.rfind("PUT", 0), std::string::npos) << line;
}

TEST_F(Program, CancelKeepsTheWindowOpen) {
    vellix_test::FakeApi fake{socket};
    fake.answer("/api/state", 200, state);
    testing_support::ScopedEnv env{"VELLIX_SETTINGS_SOCKET", socket};
    bool still_open = false;
    EXPECT_EQ(run({"vellix-settings"},
                  [&] {
                      pages::set_field("station.operator", "Ann");
                      {
                          // The answer lives in an inner block, so it covers this one close and is
                          // gone before the window is destroyed.
                          vellix_test::DialogAnswer cancel(GTK_RESPONSE_CANCEL);
                          gtk_window_close(GTK_WINDOW(vellix::settings_window()));
                          vellix_test::pump(300);
                      }
                      still_open = gtk_widget_get_mapped(vellix::settings_window());
                      // Destroying skips the close request, so the edit that is still unsaved does
                      // not raise the question again and run can return.
                      gtk_widget_destroy(vellix::settings_window());
                  }),
              0);
    EXPECT_TRUE(still_open);
}

// A plain test instead of the fixture, whose SetUp brings the display up without a DPI. 144 dpi is
// 1.5 times the usual 96, so 1000 by 780 becomes 1500 by 1170.
TEST(ProgramScale, WindowFollowsTheScreenDpi) {
    vellix_test::gui_up(144);
    testing_support::TempDir dir;
    std::string socket = (dir / "settings.sock").string();
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    vellix_test::FakeApi fake{socket};
    fake.answer("/api/state", 200, state);
    testing_support::ScopedEnv env{"VELLIX_SETTINGS_SOCKET", socket};
    int width = 0, height = 0;
    EXPECT_EQ(run({"vellix-settings"},
                  [&] {
                      gtk_window_get_default_size(GTK_WINDOW(vellix::settings_window()), &width, &height);
                      vellix_test::shoot(vellix::settings_window(),
                                         std::string(MORLITH_BIN_DIR) + "/../vellix-settings-144.png");
                      gtk_window_close(GTK_WINDOW(vellix::settings_window()));
                  }),
              0);
    EXPECT_EQ(width, 1500);
    EXPECT_EQ(height, 1170);
}

}  // namespace
