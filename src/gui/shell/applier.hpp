#pragma once
// Apply and Save, and the changes that reach the running engines: the edited settings go
// by the least disruptive way — live settings and card changes over the control sockets,
// a retune in place, or a restart of only the engines that need one. Audio receivers are
// added and removed the same way, and the Audio Receivers page lists the saved consumers.
// Socket work runs on workers; completions run on the main loop and first check that the
// window still lives. It owns the Apply and Save button and the consumers' list.
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "gui/config/receiver_pages.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/listening/listening_area.hpp"
#include "gui/planner/plan.hpp"
#include "gui/shell/logs.hpp"
#include "gui/shell/sessions.hpp"
#include "gui/shell/supervisor.hpp"
#include "gui/support/operation.hpp"
#include "gui/support/signal.hpp"
#include "gui/support/support_actions.hpp"

class Applier {
  public:
    // Live card changes of one running receiver: the quiet-time timer and the queued keys.
    struct LiveSdr {
        guint defer_timer = 0;
        bool request_in_flight = false;
        bool gain_in_flight = false;
        std::set<std::string> queued_keys;
    };
    // A request took or gave back the operation flag, or what runs or is applied changed.
    support_gui::Signal<> changed;

    Applier(support_gui::Operation& operation, Logs& logs, Sessions& sessions,
            config_gui::ReceiverPages& pages, Supervisor& supervisor,
            support_gui::SupportActions& support, listening_gui::ListeningArea& listening);
    ~Applier();
    Applier(const Applier&) = delete;
    Applier& operator=(const Applier&) = delete;

    // The Apply and Save button, last in the button row.
    void build_button(GtkWidget* row);
    GtkWidget* apply_button() const { return apply_button_; }
    // The button (its sensitivity, and "primary" while something is not applied) and the
    // Audio Receivers page's configured consumers.
    void refresh();

    // False when it cannot run now: another receiver operation is under way (it says so).
    bool apply_and_save();
    // What the running engines must do to run `wanted`.
    receiver_config::Pending pending_change(
        const std::vector<launcher::ReceiverLaunch>& wanted) const;
    // What the pages hold is what runs (or, stopped, what was last saved).
    void mark_applied();
    bool unapplied() const;
    bool live_request_in_flight() const;
    LiveSdr live_sdr(const std::string& serial) const;
    // Whether the receiver's IF gain change is on its way; none when no live change of the
    // receiver was ever made.
    std::optional<bool> gain_pending(const std::string& serial) const;
    // A running receiver's card control changed; a capture centre was entered.
    void live_sdr_changed(const std::string& serial, const std::string& key);
    void center_entered(const std::string& serial);
    // The running receivers to the selected bands, in place.
    void retune();
    using AudioDone = std::function<void(bool, const std::string&)>;
    // Adds (with a specification) or removes an audio receiver; `done` gets success and
    // text (without it, a failure is an error).
    void change_audio(const std::string& id, const std::string* specification,
                      const std::string& serial, AudioDone done);

  private:
    friend class ::SelfTestPort;
    void say(const std::string& text);
    void restart_changed(const receiver_config::Pending& p,
                         const std::vector<launcher::ReceiverLaunch>& plan);
    void apply_live(const std::map<std::string, std::map<std::string, std::string>>& live,
                    bool retune_after);
    void defer_sdr(const std::string& serial);
    void apply_live_sdr(const std::string& serial);
    void refresh_configured_consumers();
    void remove_consumer(const std::string& key);
    // The saved configuration's audio receiver `id`: set, or dropped without a specification.
    void keep_audio(const std::string& id, const std::string* specification,
                    const std::string& serial);
    // The mode control to hybrid, as code rather than the user.
    void show_hybrid_mode();
    // Stopped: the audio receiver changes the configuration only, once the plan takes it.
    void configure_audio(const std::string& id, const std::string* specification,
                         const std::string& serial, const AudioDone& done);
    // The running engine an audio change goes to; none when no engine fits.
    const launcher::ReceiverLaunch* audio_engine(const std::string& id,
                                                 const std::optional<AudioChannel>& channel,
                                                 const std::string& serial) const;
    // The change over the engine's audio control socket, saved once the engine takes it.
    void send_audio(const launcher::ReceiverLaunch& target, const std::string& id,
                    const std::optional<AudioChannel>& channel, const std::string* specification,
                    const AudioDone& done);
    void audio_failed(const AudioDone& done, const std::string& text);

    support_gui::Operation& operation_;
    Logs& logs_;
    Sessions& sessions_;
    config_gui::ReceiverPages& pages_;
    Supervisor& supervisor_;
    support_gui::SupportActions& support_;
    listening_gui::ListeningArea& listening_;
    GtkWidget* apply_button_ = nullptr;
    std::string applied_signature_;  // the session as last applied; "?" when it could not be built
    bool mark_again_ = false;        // marked before the SDR Config cards were made
    std::map<std::string, LiveSdr> live_sdr_;
    std::map<std::string, std::string> entered_centres_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
