#pragma once
// The receiver planner's public face: the session the user ticked, the engines to start
// for it, the errors the user can fix with one action, the band-choice view and retunes.
// Every entry answers through a memo, so callers may ask on every settings change.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/backend_type.hpp"
#include "engine/core/options.hpp"
#include "gui/planner/profile.hpp"

namespace launcher {

// One receiver of a session.
struct ReceiverProfile {
    std::string serial;
    std::string model;      // may be empty
    Values values;          // its own settings, keys from device_keys()
    bool enabled = false;   // ticked by the user
    bool available = true;  // attached and not busy; run-time knowledge, never saved
    bool spot = true;       // its decodes are reported
    bool share = true;      // it may be shared with the web SDR
    Values unknown;         // options a newer version wrote: unused here, written back as read
};

// The user's whole multi-receiver setup.
struct SessionProfile {
    Values values;  // shared engine keys, audio.<id>, analysis.<id>
    std::vector<ReceiverProfile> receivers;
    Values assignments;  // band id or "@"+channel id -> serial list
    Values unknown;      // whole keys a newer version wrote: unused here, written back as read
    std::vector<std::string> kept;  // lines of its file that did not read: written back as read
    // What its file said of itself when read; never written.
    std::vector<std::string> problems;  // why each kept line did not read, naming the line
    std::vector<std::string> repeated;  // keys given more than once (the last is in use)
};

// The keys of a session this version does not know, as its file names them, in key order.
std::vector<std::string> unknown_keys(const SessionProfile& profile);

// One engine process to start.
struct ReceiverLaunch {
    std::string serial;
    std::string model;
    Values values;                   // written to the engine's profile file
    Options options;                 // values as the engine's parser reads them
    std::vector<std::string> bands;  // band ids of the band groups it captures, in group order
    bool automatic_center = true;    // the planner, not the user, chose the capture centre
};

enum class PlanIssue : std::int32_t {
    none = 0,
    no_receiver = 1,
    nothing_selected = 2,
    no_mode = 3,
    no_channel = 4,
    receiver_absent = 5,
    receiver_unusable = 6,
    capture_narrowed = 7,
    out_of_reach = 8,
    assignment_blocks = 9,
    assigned_receiver_off = 10,
    own_capture = 11,
    too_few_receivers = 12,
    too_many_groups = 13,
    ticked_do_not_fit = 14,
    running_misfit = 15,
    other = 16,
};

// A planning problem the user can fix; what() is the sentence to show, the subjects let
// the desktop program offer the fix.
class PlanError : public std::runtime_error {
  public:
    PlanError(PlanIssue issue, const std::string& message, std::string band = {},
              std::string receiver = {}, std::string setting = {}, std::string value = {});

    PlanIssue issue;
    std::string band;      // band id or "@"+channel id
    std::string receiver;  // serial
    std::string setting;   // receiver setting key
    std::string value;     // that setting's value
    std::string detail;    // the message without the diagnosis headline
};

// One receiver's capture window as shown to the user.
struct ReceiverCapture {
    std::string serial;
    std::string name;
    std::optional<BackendType> backend;
    double rate = 0;          // engine sample rate; 0 for an RX-888
    double width = 0;         // usable width with the receiver's settings, Hz
    double widest = 0;        // usable width with the sample rate at Automatic, Hz
    std::string narrowed_by;  // "sample-rate", "center-frequency", or both with ","
    std::string narrowed_value;
    std::string sample_rate_setting;
    std::string center_setting;
    std::string problem;
    std::vector<std::string> group_labels;  // band choices: the groups the plan gives it
    bool used = false;
};

// One preset band on the band picker.
struct BandChoice {
    std::string band;
    bool ticked = false;
    bool available = true;
    PlanIssue issue = PlanIssue::none;
    std::string receiver;
    std::string setting;
    std::string value;
    std::string message;
    std::string detail;
    std::string planned_serial;
    std::vector<std::string> planned_serials;
};

// An assignment the planner ignores (issue 10).
struct PlanNote {
    PlanIssue issue = PlanIssue::assigned_receiver_off;
    std::string band;
    std::string receiver;
    std::string text;
};

struct BandChoices {
    std::vector<BandChoice> choices;  // one per preset band, in table order
    PlanIssue issue = PlanIssue::none;
    std::string message;
    std::string receiver;
    std::string setting;
    std::string band;
    std::vector<ReceiverCapture> captures;  // one per ticked receiver
    std::vector<PlanNote> notes;
};

// Session files: the launcher profile form with gui-format = multi-receiver-v1.
Values session_values(const SessionProfile& profile);
SessionProfile session_profile(const Values& values);
void save_session(const std::string& path, const SessionProfile& profile);
// Throws `SessionFileError` when the file itself cannot be read as settings (see
// `session_file_problem`), and a plain runtime error naming the line that does not read.
// Keys this version does not know are left out of use into `unknown`.
SessionProfile load_session(const std::string& path);

// A session file that is missing, a folder, not readable, empty, not text or larger than a
// settings file can be.
struct SessionFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Why the file cannot be read as settings, in one sentence with its whole path; "" when it
// is readable text.
std::string session_file_problem(const std::string& path);
// The file's text, or `SessionFileError` with that sentence.
std::string session_file_text(const std::string& path);
// A session file that says it is another version's form (its line is named).
struct SessionFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A session file's text read line by line as the engine reads a line.
struct SessionText {
    Values values;                      // keys this version reads; of a key given twice, the last
    Values unknown;                     // keys this version does not know, values as read
    std::vector<std::string> kept;      // lines that do not read, as written
    std::vector<std::string> problems;  // for each: "Line N of the configuration file PATH: why"
    std::vector<std::string> repeated;  // keys given more than once, in key order
    bool text = true;                   // false when it holds bytes no text file has
};
// Throws `SessionFormatError`, and `SessionFileError` for a file of hundreds of unknown keys.
SessionText read_session_text(const std::string& path, const std::string& text);

// Assignment values: comma-separated serial lists.
std::vector<std::string> assigned_serials(const std::string& value);
bool assigned_to(const std::string& value, const std::string& serial);
std::string join_serials(const std::vector<std::string>& serials);
void drop_serial(std::string& value, const std::string& serial);
// "model · serial", or the serial alone.
std::string receiver_name(const ReceiverProfile& receiver);

// The engines to start for a session; throws PlanError for every planning problem.
std::vector<ReceiverLaunch> plan_receivers(const SessionProfile& session);
// Every preset band judged for the band picker; throws only what the memo holds.
BandChoices band_choices(const SessionProfile& session);
// The running launches updated to the edited session, or a PlanError saying why the
// change needs Apply and Save.
std::vector<ReceiverLaunch> plan_retune(SessionProfile session,
                                        const std::vector<ReceiverLaunch>& running);
// Self-check: no two group selections with one signature need different verdicts.
bool plan_memo_matches(const SessionProfile& session);

}  // namespace launcher
