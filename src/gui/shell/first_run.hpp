#pragma once
// The first-run assistant: call sign and grid, receivers, modes and bands, reporting and
// sharing, a summary, and Apply carrying the answers into the tabs. It opens once, after
// the first listing of a window with no call sign, unless a run already recorded it.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/config/receiver_pages.hpp"
#include "gui/shell/logs.hpp"
#include "gui/shell/sessions.hpp"
#include "gui/support/desktop.hpp"
#include "gui/support/sharing_tab.hpp"

class FirstRun {
  public:
    // The assistant's answers: its widgets, read when the answers are used.
    struct Setup {
        FirstRun* first_run = nullptr;
        GtkWidget* assistant = nullptr;
        GtkWidget* callsign = nullptr;
        GtkWidget* grid = nullptr;
        GtkWidget* hint = nullptr;
        GtkWidget* reporting_hint = nullptr;  // shown while the station is not entered
        GtkWidget* pskreporter = nullptr;
        GtkWidget* wsprnet = nullptr;
        GtkWidget* share = nullptr;
        GtkWidget* listeners = nullptr;
        GtkWidget* summary = nullptr;
        GtkWidget* share_state = nullptr;  // what the Sharing tab knows of the service now
        GtkWidget* finish = nullptr;       // to the Ready page from the last question
        std::vector<std::pair<std::string, GtkWidget*>> receivers;  // serial, tick
        std::vector<std::pair<std::string, GtkWidget*>> bands;      // band id, tick
        std::vector<std::pair<std::string, GtkWidget*>> modes;      // "ft8", "ft4", "WSPR", "JS8"
    };

    struct Links {
        std::function<GtkWindow*()> window;
        std::function<bool()> picture_run;  // the window is pictured: no assistant over it
        std::function<sharing_gui::SharingTab*()> sharing;
        // Apply and Save: saves the answers with its alert on a failure; false when it cannot
        // run now (another operation is under way).
        std::function<bool()> apply_and_save;
    };
    Links links;

    FirstRun(const support_gui::DesktopSlot& desktop, Logs& logs, Sessions& sessions,
             config_gui::ReceiverPages& pages)
        : desktop_(desktop), logs_(logs), sessions_(sessions), pages_(pages) {}
    ~FirstRun() { alive_.reset(); }
    FirstRun(const FirstRun&) = delete;
    FirstRun& operator=(const FirstRun&) = delete;

    // activity.ini says the assistant ran (finished or skipped).
    static bool recorded();
    // After the first listing: the assistant, or the Sharing tab's first start.
    void consider();
    // The assistant, shown; its answers, the summary, Apply, and its close or cancel.
    Setup* open();
    std::string summary(Setup* setup);
    // Why the receivers cannot be shared now ("" when nothing stands in the way known).
    std::string sharing_obstacle() const;
    void apply(Setup* setup);
    void close(Setup* setup);
    // An entry's text, trimmed and in upper case.
    static std::string entry_text(GtkWidget* entry);

  private:
    // The station's hint and whether the reporting page still asks for the station.
    static void station_typed(Setup* s);
    void prepare(GtkAssistant* assistant, GtkWidget* page, Setup* setup);
    void station_page(Setup* s, GtkWidget* page);
    void receivers_page(Setup* s, GtkWidget* page);
    void listen_page(Setup* s, GtkWidget* page);
    void reporting_page(Setup* s, GtkWidget* page);
    void share_page(Setup* s, GtkWidget* page);

    const support_gui::DesktopSlot& desktop_;
    Logs& logs_;
    Sessions& sessions_;
    config_gui::ReceiverPages& pages_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
