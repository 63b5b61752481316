#pragma once
// The Sharing tab: a client of the web SDR service's settings API that hosts the service's
// own settings pages, keeps the station's call sign and grid in step with the desktop
// program, registers the station in the directory and tells the user once what sharing
// means. Main loop only; requests run on detached workers whose results come back through
// idle callbacks that first check the tab's liveness token.
#include <gtk/gtk.h>

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace sharing_gui {

struct Station {
    std::string callsign;
    std::string grid;
};

class SharingTab {
  public:
    enum class Missing { none = 0, service_down = 1, other_owner = 2 };

    // The outcome of one registration run, handed from the worker to the main loop.
    struct Result {
        std::string message;
        bool changed = false;
        bool registered = false;
        bool no_name = false;
        bool lowered_listeners =
            false;  // the listener limit went from 10 to 4 and the service took it
        std::string callsign_before, grid_before;
        std::string callsign_now, grid_now;
        std::string pushed_callsign, pushed_grid;
    };

    SharingTab(GtkWindow* window, std::string ini_path);
    ~SharingTab();
    SharingTab(const SharingTab&) = delete;
    SharingTab& operator=(const SharingTab&) = delete;

    GtkWidget* widget() const { return stack_; }

    std::function<void()> show_sharing;
    std::function<Station()> current_station;
    std::function<int()> notice;
    std::function<void(bool)> warning_mark;
    std::function<void(bool)> stay_on_air_changed;
    bool setup_pending = false;
    int notices = 0;
    int warnings = 0;
    bool loaded = false;
    bool registering = false;

    void start();
    void show_missing(Missing kind);
    void note_state(const boost::json::object& state);
    bool callsign_hint() const;
    std::string station_page_url() const;
    Missing missing_kind() const { return missing_kind_; }
    std::string directory_id() const;
    // The visible page: "waiting", "missing" or "pages".
    std::string visible_page() const;
    std::string missing_text() const;
    bool retry_armed() const { return retry_timer_ != 0; }
    bool register_retry_armed() const { return register_timer_ != 0; }
    bool measuring_ahead() const { return ahead_idle_ != 0 || ahead_clock_; }

    // First start, first-run answers and reachability warnings.
    void first_start();
    // Sharing switched on (`pending` the service still waits for the switch): on to
    // registration.
    void shared(bool pending);
    void apply_setup(bool share, int listeners);
    void check_warning();
    static bool notice_shown(const std::string& path);
    static void remember_notice(const std::string& path);

    // Registration.
    void register_station();
    void station_saved();
    Station pushed() const;
    void remember_pushed(const Station& station);
    // The registration run itself (worker side); public for the tests.
    static Result registration_run(const Station& ours, const Station& pushed,
                                   const std::function<void(const boost::json::object&)>& note);
    void registered(const Result& r);

  private:
    struct Shared {
        std::mutex lock;
        std::string directory_id;
    };
    template <class T>
    void off_thread(std::function<T()> work, std::function<void(T)> done);
    std::function<void(const boost::json::object&)> noter() const;
    void loaded_outcome(int reach);

    GtkWindow* window_ = nullptr;
    std::string ini_path_;
    bool notice_seen_ = false;
    GtkWidget* stack_ = nullptr;
    GtkWidget* pages_box_ = nullptr;  // the settings pages, hidden until the service answers
    std::string wanted_;              // the stack's page asked for last
    void show_child(const std::string& name);
    // The pages' sizes worked out ahead, a few widgets a main-loop turn, while out of sight.
    void ready_pages();
    void pages_changed();
    void measure_alone(bool alone);
    void measure_after_frame(GtkWidget* part);
    void measure_part();
    void measure_soon(GtkWidget* part);
    void measure_next();
    bool measure_some();
    void stop_measuring();
    std::vector<GtkWidget*> ahead_;    // left to measure, each holding a reference
    GtkWidget* ahead_part_ = nullptr;  // shown, its looks worked out at the next frame
    GdkFrameClock* ahead_clock_ = nullptr;
    gulong ahead_frame_ = 0;
    guint ahead_idle_ = 0;
    bool ahead_started_ = false;
    bool ahead_whole_ = false;  // the last pass made
    GtkWidget* missing_label_ = nullptr;
    GtkWidget* missing_button_ = nullptr;
    GtkWidget* missing_box_ = nullptr;
    GtkWidget* callsign_hint_label_ = nullptr;
    Missing missing_kind_ = Missing::none;
    guint retry_timer_ = 0, register_timer_ = 0, warning_timer_ = 0;
    bool warning_open_ = false;
    std::string last_warning_;
    Station pushed_station_;
    Station asked_station_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool register_again_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The GET "/api/state" answer as an object; `ok` only for status 200 and an object with
// "settings".
boost::json::object state_now(bool& ok);
std::string text_of(const boost::json::value* value);
std::string read_key(const std::string& path, const char* key);
void write_key(const std::string& path, const char* key, const std::string& value,
               bool boolean = false);

// The check command: runs the tab alone against `socket`; the process exit code.
int check_with(const std::string& socket, const Station& station, double seconds = 60);

}  // namespace sharing_gui
