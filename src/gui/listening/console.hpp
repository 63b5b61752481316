/*
 * Splits a GTK listening panel into a thin handle and a shared State that holds the settings, the
 * request bookkeeping and the widgets. Tuning calls on the handle go to State's tune_rule and
 * level readings to its meter, while the getters read the stored fields straight back. A Request
 * carries its own shared_ptr to State, so the fields it refers to still exist when finish is given
 * the outcome.
 */
#pragma once
// The listening console: one audio channel "console" on the engine whose capture holds the
// tuned frequency, played on the default sound output, with the waterfall of that engine's
// spectrum. Requests run on workers; the state outlives the panel while one is in flight.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/listening/model/listening_model.hpp"
#include "gui/listening/waterfall.hpp"

namespace listening_gui {

using listening_model::ConsoleBand;
using listening_model::ConsoleReceiver;

class ReceiverConsole {
  public:
    struct Hooks {
        std::function<std::vector<ConsoleReceiver>()> receivers;
        std::function<void(const std::string&)> log;
        std::function<void()> changed;
        // The waterfall polls its engine and the connection is kept alive on timers of their
        // own; off where the caller drives them.
        bool polls = true;
    };

    // The raw pointers own nothing: destroying this struct deletes the waterfall but releases no
    // widget. They are null until the panel is built.
    struct Ui {
        GtkWidget* panel = nullptr;
        GtkWidget* band_flow = nullptr;
        std::map<std::string, GtkWidget*> band_buttons;
        std::vector<GtkWidget*> digits;
        GtkWidget* popover = nullptr;
        GtkWidget* entry = nullptr;
        std::map<std::string, GtkWidget*> mode_buttons;
        GtkWidget* presets = nullptr;
        std::vector<GtkWidget*> preset_buttons;
        GtkWidget* picker = nullptr;
        GtkWidget* listen = nullptr;
        GtkWidget* width_slider = nullptr;
        GtkWidget* width_label = nullptr;
        GtkWidget* volume_slider = nullptr;
        GtkWidget* volume_label = nullptr;
        GtkWidget* meter = nullptr;
        GtkWidget* meter_label = nullptr;
        std::vector<GtkWidget*> steps;
        GtkWidget* contrast = nullptr;
        GtkWidget* speed = nullptr;
        GtkWidget* resolution = nullptr;
        GtkWidget* step_box = nullptr;
        GtkWidget* coverage = nullptr;
        GtkWidget* status = nullptr;
        std::unique_ptr<AudioWaterfall> waterfall;
    };

    // Must be created under a shared_ptr. Calling shared_from_this on a State held any other way,
    // such as on the stack, throws std::bad_weak_ptr.
    struct State : std::enable_shared_from_this<State> {
        Hooks hooks;
        double frequency = 14250000;
        std::string mode = "USB";
        double bandwidth = 2700;
        double volume = 70;
        bool listening = false;
        bool net_known = false, net_active = false;
        int net_level = 0;
        std::vector<ConsoleReceiver> receivers;
        std::string choice;
        std::vector<std::string> picker_serials;
        bool on_air = false;
        // Meaningful only while on_air is true. The public owner() returns an empty string
        // otherwise, so code that reads these fields directly has to test on_air as well.
        std::string owner_socket, owner;
        AudioChannel on_air_channel;
        bool busy = false;
        bool painting = false;
        bool closing = false;
        std::string error_text;
        double meter_db = 0;
        // GLib source ids are never 0, so 0 can stand for no timer running.
        guint keep_alive = 0, hold_timer = 0, repeat_timer = 0;
        double hold_amount = 0;
        bool held = false;
        gint64 hold_started = 0;
        Ui ui;

        enum class Verb { add, set, remove };
        // Holds its strings and channel by value, so later changes to State's settings or receiver
        // list do not alter a request already made.
        struct Request {
            std::shared_ptr<State> state;
            std::string socket, text;
            Verb kind = Verb::add;
            AudioChannel channel;
            std::string serial;
        };

        AudioChannel wanted() const;
        // Returns borrowed pointers, not copies. Replacing or growing the receivers vector leaves
        // any pointer into it dangling, so do not keep these across a refresh of that list.
        std::vector<const ConsoleReceiver*> covering() const;
        const ConsoleReceiver* chosen() const;
        double clamp_tune(double f) const;
        void apply();
        void send(const std::string& socket, const std::string& request, Verb kind,
                  const AudioChannel& channel, const std::string& serial);
        void finish(const Request& request, bool ok, const std::string& text);
        void paint();
        void paint_digits(double f);
        static std::vector<std::pair<std::string, std::string>> span_choices();
        // The tuning rule, then commit.
        void tune_rule(double f);
        void commit();
        // The hook is optional; calling an empty std::function would throw std::bad_function_call.
        void changed() {
            if (hooks.changed) hooks.changed();
        }
        double step() const;
        void band(const ConsoleBand& band, double frequency, const std::string& mode);
        void typed(const std::string& text);
        void meter(double db);
        void keep_alive_tick();
        void stop_timers();
    };

    explicit ReceiverConsole(Hooks hooks);
    ~ReceiverConsole();
    // A copy would share the same state_, and two destructors would then act on one State.
    ReceiverConsole(const ReceiverConsole&) = delete;
    ReceiverConsole& operator=(const ReceiverConsole&) = delete;

    // Borrowed pointer, null as long as the panel has not been built.
    GtkWidget* widget() const { return state_->ui.panel; }
    Ui& ui() { return state_->ui; }
    // Copy the shared_ptr to keep State beyond the life of the console; the returned reference
    // dies with the handle. The const covers the pointer only, State itself stays writable.
    const std::shared_ptr<State>& state() const { return state_; }
    void load(GKeyFile* file);
    void save(GKeyFile* file) const;
    void refresh();
    void tune(double f) { state_->tune_rule(f); }
    // Relative to the stored frequency and subject to the same rule as tune: from 14250000, a df
    // of 500 asks tune_rule for 14250500.
    void tune_by(double df) { state_->tune_rule(state_->frequency + df); }
    void set_mode(const std::string& id);
    void set_bandwidth(double w);
    void set_volume(double v);
    void set_listening(bool on);
    void set_net(bool known, bool active, int level);
    void meter_reading(double db) { state_->meter(db); }
    double frequency() const { return state_->frequency; }
    const std::string& mode() const { return state_->mode; }
    double bandwidth() const { return state_->bandwidth; }
    double volume() const { return state_->volume; }
    bool listening() const { return state_->listening; }
    bool on_air() const { return state_->on_air; }
    std::string owner() const { return state_->on_air ? state_->owner : std::string(); }
    bool busy() const { return state_->busy; }

  private:
    // The inline methods above dereference this without a null test, so it has to be set during
    // construction and never reset.
    std::shared_ptr<State> state_;
};

}  // namespace listening_gui
