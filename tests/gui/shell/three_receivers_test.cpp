// A station of three receivers, each with its real engine behind the window, on a small
// screen (1000 x 700, the window at 900 x 630): the engines' repeated figures leave a new
// error in view and gui.log free for the errors and state changes of a week, and the three
// engines share one history database without a refused write or a lost observation.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "engine/history/history_store.hpp"
#include "gui/support/tabs.hpp"
#include "station.hpp"

namespace {

using namespace gui_test;

// The text after the time and the "[label] " of a gui.log line, and its label.
std::pair<std::string, std::string> label_and_text(const std::string& line) {
    const std::size_t open = line.find(" [");
    const std::size_t close = line.find("] ");
    if (open == std::string::npos || close == std::string::npos || open > 21) return {"", line.substr(std::min<std::size_t>(21, line.size()))};
    return {line.substr(open + 2, close - open - 2), line.substr(close + 2)};
}

bool periodic_statistics(const std::string& text) {
    return text.starts_with("Decoder jobs: ") && text.find("; input=") != std::string::npos;
}

// Each label's gui.log lines for which `pick` holds.
std::map<std::string, std::vector<std::string>> logged(const std::function<bool(const std::string&)>& pick) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(read_file(launcher::state_path("gui.log")));
    for (std::string line; std::getline(in, line);) {
        auto [label, text] = label_and_text(line);
        if (pick(text)) out[label].push_back(text);
    }
    return out;
}

struct ThreeEngines {
    // A station that reports, as most do: its reporters' parts lengthen the statistics.
    // Their collectors here are this machine's discard port.
    ScopedEnv psk{"MORLITH_PSKREPORTER_COLLECTOR", std::string("127.0.0.1:9")};
    ScopedEnv wsprnet{"MORLITH_WSPRNET_URL", std::string("http://127.0.0.1:9/post")};
    Station station;
    App app;
    std::vector<std::string> labels;
    // The lines each engine wrote so far, by label, as they reached the window.
    std::map<std::string, int> statistics_heard, summaries_heard;

    explicit ThreeEngines(bool statistics) {
        station.three_receivers({{"stats", statistics ? "true" : "false"},
                                 {"callsign", "K9TST"},
                                 {"grid", "EM10"},
                                 {"pskreporter", "true"},
                                 {"wsprnet", "true"}});
        open_window(app, station, bin("morlith"));
        app.logs().heard.connect([this](const std::string& text, const std::string& source) {
            statistics_heard[source] += periodic_statistics(text);
            summaries_heard[source] += text.starts_with("FT8 ") && text.find(" MHz: ") != std::string::npos;
        });
    }
    void start_engines() {
        start(app);
        harness::require(app.supervisor().children().size() == 3, "three engines");
        for (const auto& c : app.supervisor().children()) labels.push_back(c->label);
    }
    // Waits until every engine has written `n` more lines of a kind than `before`.
    void wait_for(std::map<std::string, int>& heard, const std::map<std::string, int>& before, int n,
                  const std::string& what, double seconds) {
        harness::wait_until(
            [&] {
                for (const auto& l : labels)
                    if (heard[l] < (before.count(l) ? before.at(l) : 0) + n) return false;
                return true;
            },
            what, seconds);
    }
    void stop_engines() {
        app.supervisor().stop();
        harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engines ended after Stop", 30);
    }
};

// Whether the whole of `text` in the Program / errors view lies in the part it shows.
bool shown_in_program_view(App& app, const std::string& text) {
    GtkTextView* view = GTK_TEXT_VIEW(app.logs().program_view());
    GtkTextBuffer* b = gtk_text_view_get_buffer(view);
    GtkTextIter start, from, to;
    gtk_text_buffer_get_start_iter(b, &start);
    if (!gtk_text_iter_forward_search(&start, text.c_str(), GTK_TEXT_SEARCH_TEXT_ONLY, &from, &to, nullptr))
        return false;
    GdkRectangle visible, first, last;
    gtk_text_view_get_visible_rect(view, &visible);
    gtk_text_view_get_iter_location(view, &from, &first);
    gtk_text_view_get_iter_location(view, &to, &last);
    return visible.height > 0 && first.y >= visible.y && last.y + last.height <= visible.y + visible.height;
}

// With the statistics on, each engine writes its figures once a second and its performance
// once a minute. On the Logs tab at 900 x 630 an error written while they go on stays in
// view; gui.log takes each engine's periodic statistics once (it keeps one a quarter hour,
// not one a second), and the diagnostics report's history of an engine's error output keeps
// its latest statistics alone beside its other lines.
TEST(ThreeReceivers, TheirStatisticsLeaveANewErrorInViewAndGuiLogToTheErrors) {
    ThreeEngines t(true);
    t.start_engines();
    t.wait_for(t.statistics_heard, {}, 2, "each engine's statistics reached the window", 300);
    // Start shows the Live page; the owner turns to Logs.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(t.app.notebook()), support_gui::page_of(support_gui::Tab::logs));
    harness::wait_until([&] { return gtk_widget_get_mapped(t.app.logs().program_view()); },
                        "Program / errors is shown", 10);
    const std::string error = "Error: a new error, written while the statistics go on";
    t.app.logs().append(error, false, "");
    const auto at_error = t.statistics_heard;
    try {
        t.wait_for(t.statistics_heard, at_error, 4, "each engine wrote its statistics four times more", 300);
        harness::wait_until([&] { return shown_in_program_view(t.app, error); },
                            "the error is in view in Program / errors", 10);
        // Each engine's statistics stand once in the view, its latest.
        std::istringstream view(buffer_text(t.app.logs().buffer(Logs::program)));
        std::map<std::string, int> shown;
        for (std::string line; std::getline(view, line);)
            if (const auto close = line.find("] "); close != std::string::npos && periodic_statistics(line.substr(close + 2)))
                ++shown[line.substr(11, close - 11)];
        for (const auto& label : t.labels) EXPECT_EQ(shown[label], 1) << label;
    } catch (const std::exception& e) {
        if (const char* folder = std::getenv("MORLITH_SHOT_DIR"))
            harness::window_picture(t.app, std::string(folder) + "/three-receivers-logs.png");
        t.stop_engines();
        FAIL() << e.what() << "\n" << buffer_text(t.app.logs().buffer(Logs::program));
    }
    if (const char* folder = std::getenv("MORLITH_SHOT_DIR"))
        harness::window_picture(t.app, std::string(folder) + "/three-receivers-logs.png");
    for (const auto& label : t.labels) {
        const auto& history = t.app.logs().output_history().at(label);
        EXPECT_EQ(std::count_if(history.begin(), history.end(), periodic_statistics), 1) << label;
        EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                                [](const std::string& l) { return l.starts_with("Receive engine:"); }))
            << label;
    }
    t.stop_engines();
    const auto statistics = logged(periodic_statistics);
    for (const auto& label : t.labels) {
        EXPECT_GE(t.statistics_heard[label], 6) << label;
        ASSERT_TRUE(statistics.count(label)) << label;
        EXPECT_EQ(statistics.at(label).size(), 1u) << label;
    }
    EXPECT_NE(read_file(launcher::state_path("gui.log")).find(error), std::string::npos);
}

// Three engines write their observations into the one history database while another
// writer (as the window's own Stats records are) holds it for a second at a time: no write
// is refused to the owner, none is dropped, and every period each engine decoded is stored.
TEST(ThreeReceivers, EnginesSharingTheHistoryLoseNoObservation) {
    ThreeEngines t(false);
    t.start_engines();
    harness::wait_until([&] { return !t.app.supervisor().children().empty() &&
                                     std::filesystem::exists(t.app.supervisor().children().front()->config_path); },
                        "the engines' profiles were written", 10);
    const std::string history = launcher::load(t.app.supervisor().children().front()->config_path).at("history-db");
    ASSERT_FALSE(history.empty());
    std::atomic<bool> done{false};
    std::atomic<int> holds{0};
    std::thread neighbour([&] {
        sqlite3* db = nullptr;
        for (int i = 0; i < 400 && !done; ++i) {
            if (!db && std::filesystem::exists(history) && sqlite3_open(history.c_str(), &db) == SQLITE_OK)
                sqlite3_busy_timeout(db, 10000);
            if (db && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                ++holds;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        sqlite3_close(db);
    });
    try {
        t.wait_for(t.summaries_heard, {}, 4, "each engine decoded four periods", 600);
    } catch (...) {
        done = true;
        neighbour.join();
        throw;
    }
    done = true;
    neighbour.join();
    EXPECT_GT(holds.load(), 10);
    t.stop_engines();
    const std::string log = read_file(launcher::state_path("gui.log"));
    EXPECT_EQ(log.find("History storage unavailable"), std::string::npos) << log;
    EXPECT_EQ(log.find("History dropped"), std::string::npos) << log;
    // Each engine's last word: how many periods it decoded, every one an observation.
    const auto summaries = logged([](const std::string& text) {
        return text.starts_with("Decoder jobs: ") && text.find("; input=") == std::string::npos;
    });
    std::map<std::string, std::size_t> stored;
    for (const auto& o : read_history(history, 0, static_cast<double>(std::time(nullptr)) + 3600)) ++stored[o.receiver];
    for (const std::string& label : t.labels) {
        ASSERT_TRUE(summaries.count(label)) << label << "\n" << log;
        const std::string& last = summaries.at(label).back();
        const std::size_t at = last.find(", completed=");
        ASSERT_NE(at, std::string::npos) << last;
        const std::size_t completed = std::stoul(last.substr(at + 12));
        EXPECT_GE(completed, 4u) << label;
        // "RSPdx · DX1": the receiver is its serial.
        EXPECT_EQ(stored[label.substr(label.rfind(' ') + 1)], completed) << label << ": " << last;
    }
}

// Stop with three engines: the click's turn waits for none of them, and their ends, each
// whenever it comes, refresh what shows them running once, after the last (each refresh
// plans the session again on the main loop), in a turn of its own.
TEST(ThreeReceivers, StopRefreshesThePagesOnceAfterTheLastEngineEnded) {
    ThreeEngines t(false);
    t.start_engines();
    auto& supervisor = t.app.supervisor();
    GtkNotebook* book = GTK_NOTEBOOK(t.app.notebook());
    harness::wait_until(
        [&] {
            for (const auto& c : supervisor.children())
                if (!c->process) return false;
            return gtk_notebook_get_current_page(book) == support_gui::page_of(support_gui::Tab::live_ft8) &&
                   gtk_widget_get_sensitive(supervisor.stop_button());
        },
        "the engines ran", 30);
    // What Start still had to show, shown (a turn each, none waiting).
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    auto refreshes = std::make_shared<int>(0);
    auto ended = std::make_shared<std::size_t>(0);
    supervisor.changed.connect([refreshes, ended, &supervisor] {
        ++*refreshes;
        *ended = supervisor.children().size();
    });
    gtk_button_clicked(GTK_BUTTON(supervisor.stop_button()));
    EXPECT_EQ(supervisor.children().size(), 3u) << "the click waited for an engine";
    EXPECT_EQ(*refreshes, 0) << "the click's turn refreshed the pages";
    harness::wait_until([&] { return supervisor.children().empty(); }, "the engines ended after Stop", 30);
    for (int i = 0; i < 1000 && *refreshes == 0 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    EXPECT_EQ(*refreshes, 1) << "the engines' ends refreshed the pages more than once";
    EXPECT_EQ(*ended, 0u) << "the pages were refreshed before the last engine had ended";
    EXPECT_TRUE(gtk_widget_get_sensitive(supervisor.start_button()));
}

}  // namespace
