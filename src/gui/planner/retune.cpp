// Retune planning: whether an edited session can be applied to the running engines by
// moving their captures and decoder channels, and the updated launches when it can.
#include <algorithm>
#include <cstdio>
#include <set>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/core/backend_type.hpp"
#include "engine/core/band_presets.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/core/capture_plan.hpp"
#include "engine/core/known_channels.hpp"
#include "gui/planner/planner.hpp"
#include "platform/text.hpp"

namespace launcher {

namespace {

// An id counts as known when sig::known_channel has an entry for it; keep_running and
// refuse_outside_capture pass over analysis channels with such ids.
bool known(const std::string& id) {
    return sig::known_channel(id) != nullptr;
}

// A missing key and an empty value give the same answer, so keep_running sees no change between a
// profile without center-frequency and one where it is blank.
std::string value_of(const Values& values, const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// The centre a running RX-888 keeps, or the one it moves to, for its new channels.
double rx888_centre(const ReceiverLaunch& r, double old_centre, double planned) {
    const Options& o = r.options;
    // With ppm at 10 this factor is 1.00001, and it scales both the half width and the converter
    // limit below.
    double k = 1 + o.ppm / 1000000.0;
    double h = o.sample_rate * usable_half_width * k;
    double a = (o.rx888_rate == "half" ? 64000000.0 : 128000000.0) * k;
    // The start values lie outside the expected range, so the first take() replaces both; from
    // then on low and high span the channels seen so far.
    double low = 2e30, high = 0;
    bool any = false;
    auto take = [&](double lo, double hi) {
        low = std::min(low, lo);
        high = std::max(high, hi);
        any = true;
    };
    for (const auto& c : o.decoder_channels) take(c.dial, c.dial + channel_width(o, c));
    for (const auto& c : o.audio_channels)
        if (c.enabled) take(audio_passband(c).first, audio_passband(c).second);
    for (const auto& c : o.analysis_channels)
        if (c.enabled) take(analysis_passband(c).first, analysis_passband(c).second);
    // With no channel to cover, low and high still hold their start values, so the planner's
    // centre is used instead of a midpoint of them.
    if (!any) return planned;
    // A centre that still covers the whole span is kept, so the capture does not move for a change
    // of channels inside it. With h at 4 million and the old centre at 10 million, channels from 7
    // to 13 million fit between 6 and 14 million and the centre stays.
    if (old_centre - h <= low && old_centre + h >= high) return old_centre;
    // Otherwise the midpoint of the span is taken, held so that the usable capture stays between
    // zero and a / 2. With a at 64 million and h at 4 million the centre lies between 4 and 28
    // million: a span of 1 to 3 million has its midpoint at 2 million and gets 4 million. The
    // outer min makes the upper limit win if the two cross.
    return std::min(a / 2 - h, std::max(h, (low + high) / 2));
}

// Retune moves captures and channels of running local receivers in the decoder modes; anything
// else is a restart.
void refuse_unretunable(const Values& values, const std::vector<ReceiverLaunch>& running) {
    // A session without a mode key passes this check; the refusal needs a mode that is present and
    // is neither decoder nor hybrid.
    if (auto mode = values.find("mode");
        mode != values.end() && mode->second != "decoder" && mode->second != "hybrid")
        throw PlanError(PlanIssue::other,
                        "Retune works in the External Decoder modes. Apply and Save restarts the "
                        "receivers to change "
                        "reception mode.");
    // One receiver that is not wideband, or runs on another backend, refuses the retune for the
    // whole group, even when the edit does not touch it.
    for (const auto& r : running)
        if (!r.options.wideband || (!names_backend(r.options.backend, BackendType::sdrplay) &&
                                    !names_backend(r.options.backend, BackendType::rx888)))
            throw PlanError(PlanIssue::other,
                            "Retune works on local SDRplay and RX-888 receivers. Apply and Save "
                            "restarts the receivers "
                            "to apply this selection.");
}

// The result points into `running`, so it holds only while that vector is unchanged, and it is
// null when no launch has the serial.
const ReceiverLaunch* running_of(const std::vector<ReceiverLaunch>& running,
                                 const std::string& serial) {
    for (const auto& r : running)
        if (r.serial == serial) return &r;
    return nullptr;
}

// The ticked receivers that do not run, by serial and name.
std::vector<std::pair<std::string, std::string>> idle_receivers(
    const SessionProfile& session, const std::vector<ReceiverLaunch>& running) {
    // The order is that of the session's receivers; plan_running puts the first entry's serial
    // into its error.
    std::vector<std::pair<std::string, std::string>> idle;
    for (const auto& p : session.receivers)
        if (p.enabled && !running_of(running, p.serial))
            idle.push_back({p.serial, receiver_name(p)});
    return idle;
}

// A band assigned to a ticked receiver that does not run cannot be retuned onto it.
void refuse_idle_assignments(const SessionProfile& session,
                             const std::vector<std::pair<std::string, std::string>>& idle) {
    const Values& values = session.values;
    // Without a bands key no band is ticked, so assignments left in the session are not looked at.
    if (!values.count("bands")) return;
    for (const auto& band : list(values.at("bands"), true)) {
        auto it = session.assignments.find(band);
        if (it == session.assignments.end()) continue;
        // One idle serial in the list is enough to refuse, even when other receivers of the same
        // band run: with "A,B" assigned and B idle, the error carries the band and B.
        for (const auto& serial : assigned_serials(it->second))
            for (const auto& [idle_serial, name] : idle)
                if (serial == idle_serial) {
                    std::string label = band_label(band);
                    throw PlanError(
                        PlanIssue::running_misfit,
                        label + " is assigned to " + name +
                            ", which is ticked but not running. Apply and Save starts it, or set " +
                            label + " to Automatic.",
                        band, serial);
                }
    }
}

// The session cut to the running receivers, each with the settings it runs with and the
// centre the user asked for; its audio and analysis channels stay where they are. Answers
// the receivers whose centre the user changed.
std::set<std::string> keep_running(SessionProfile& session,
                                   const std::vector<ReceiverLaunch>& running) {
    Values& values = session.values;
    // After this step each receiver left has a running launch, which the loop below relies on when
    // it dereferences running_of without a null check.
    std::erase_if(session.receivers,
                  [&](const ReceiverProfile& p) { return !running_of(running, p.serial); });
    // The edited audio and analysis settings are dropped here and written anew below from what the
    // receivers run, so edits to those channels do not reach the planner.
    std::erase_if(values, [](const auto& entry) {
        return entry.first.rfind("audio.", 0) == 0 || entry.first.rfind("analysis.", 0) == 0;
    });
    std::set<std::string> centre_changed;
    for (auto& p : session.receivers) {
        const ReceiverLaunch& r = *running_of(running, p.serial);
        p.available = true;
        // The wanted centre has to be read before p.values is cleared, as it is the one edited
        // device setting that survives.
        std::string wanted = value_of(p.values, "center-frequency");
        // An automatic centre counts as blank here; otherwise the frequency the planner once
        // filled in would look like a change made by the user.
        std::string was =
            r.automatic_center ? std::string() : value_of(r.values, "center-frequency");
        p.values.clear();
        // A device key the launch does not hold is written as an empty string, so the edited
        // device settings are fully replaced by the running ones.
        for (const auto& key : device_keys()) p.values[key] = value_of(r.values, key.c_str());
        // Blanked after the copy, so the planner chooses a centre anew instead of taking the last
        // computed one as fixed.
        if (r.automatic_center) p.values["center-frequency"] = "";
        // The comparison is between texts, so "7.1" and "7.10" count as a change although the
        // number is the same.
        if (wanted != was) {
            p.values["center-frequency"] = wanted;
            centre_changed.insert(p.serial);
        }
        for (const auto& c : r.options.audio_channels) {
            values["audio." + c.id] = audio_channel_specification(c);
            // The "@" sets a channel's assignment apart from a band's and ties it to the receiver
            // it runs on now.
            session.assignments["@" + c.id] = p.serial;
            // A receiver that was unticked is ticked again when it carries such a channel, so that
            // the planner does not leave the channel without its receiver.
            p.enabled = true;
            values["mode"] = "hybrid";
        }
        for (const auto& c : r.options.analysis_channels) {
            // Known channels get neither a setting nor an assignment, and do not switch the
            // session to hybrid.
            if (known(c.id)) continue;
            values["analysis." + c.id] = analysis_channel_specification(c);
            session.assignments["@" + c.id] = p.serial;
            p.enabled = true;
            values["mode"] = "hybrid";
        }
    }
    return centre_changed;
}

// The session's plan, or why the running receivers cannot take it when ticked ones are idle.
std::vector<ReceiverLaunch> plan_running(
    const SessionProfile& session, const std::vector<std::pair<std::string, std::string>>& idle) {
    try {
        return plan_receivers(session);
    } catch (const PlanError& e) {
        // These issues say that the bands do not fit the receivers given, which an idle receiver
        // might explain. Other issues, and these when nothing is idle, are rethrown by the bare
        // throw with their own type and fields.
        static const std::set<PlanIssue> misfits{
            PlanIssue::no_receiver,  PlanIssue::capture_narrowed,
            PlanIssue::out_of_reach, PlanIssue::assignment_blocks,
            PlanIssue::own_capture,  PlanIssue::too_few_receivers};
        if (!misfits.count(e.issue) || idle.empty()) throw;
        std::vector<std::string> names;
        for (const auto& entry : idle) names.push_back(entry.second);
        throw PlanError(
            PlanIssue::running_misfit,
            "These bands do not fit the receivers that are running. " + join(names, " and ", ", ") +
                (idle.size() == 1
                     ? " is ticked but not running: press Stop, then Start to use it."
                     : " are ticked but not running: press Stop, then Start to use them."),
            "", idle.front().first);
    }
}

// A running receiver takes the planned decoder channels, centre and band settings.
void take_plan(ReceiverLaunch& r, const ReceiverLaunch& p, bool changed) {
    // Saved before the next line overwrites it, because rx888_centre compares the new channels
    // with the centre in use until now.
    double old_centre = r.options.frequency;
    r.options.frequency = p.options.frequency;
    r.options.decoder_channels = p.options.decoder_channels;
    r.options.decoders = static_cast<std::int32_t>(r.options.decoder_channels.size());
    r.bands = p.bands;
    // A centre the user changed is taken from the plan as it is; an RX-888 whose centre was not
    // changed keeps its place where it can.
    const bool recentred = names_backend(r.options.backend, BackendType::rx888) && !changed;
    // This must follow the copy of decoder_channels, since rx888_centre measures the channels
    // stored in `r`.
    if (recentred) r.options.frequency = rx888_centre(r, old_centre, p.options.frequency);
    // The flag follows the plan when the user filled in or blanked the centre, so a later retune
    // compares against the right kind of centre.
    if (changed) r.automatic_center = p.automatic_center;
    // An automatic centre takes the plan's text, or loses its key when the plan has none. A fixed
    // centre that was not changed keeps the text it had.
    if (r.automatic_center) {
        r.values.erase("center-frequency");
        if (p.values.count("center-frequency"))
            r.values["center-frequency"] = p.values.at("center-frequency");
    } else if (changed) {
        r.values["center-frequency"] = value_of(p.values, "center-frequency");
    }
    // A restart from this profile must find the capture where it runs now.
    if (recentred) r.values["center-frequency"] = platform::fixed(r.options.frequency, 6);
    // A key the plan lacks is left alone here. plan_retune has already erased bands and
    // frequencies, so modes is the one that can carry over from the earlier launch.
    for (const char* key : {"bands", "frequencies", "modes"})
        if (p.values.count(key)) r.values[key] = p.values.at(key);
    // Unlike the keys above, these are erased when the plan has none, or a setting of the earlier
    // bands would stay in the profile.
    for (const char* key : {"band-modes", "known-band-modes", "fax-channels"}) {
        if (p.values.count(key))
            r.values[key] = p.values.at(key);
        else
            r.values.erase(key);
    }
}

// Every channel of a retuned receiver stays inside its running capture.
void refuse_outside_capture(const ReceiverLaunch& r) {
    const std::string name = r.model.empty() ? r.serial : r.model + " \xC2\xB7 " + r.serial;
    // The test uses the launch's present frequency and its unchanged capture_width, so it must run
    // after take_plan has set the centre.
    auto inside = [&r](std::pair<double, double> passband) {
        return fits_in_capture(passband, r.options.frequency, r.options.capture_width);
    };
    for (const auto& ch : r.options.decoder_channels)
        if (!inside({ch.dial, ch.dial + channel_width(r.options, ch)}))
            throw PlanError(PlanIssue::running_misfit,
                            "The ticked bands do not fit the running capture of " + name +
                                ". Apply and Save restarts the receivers to resize it.",
                            "", r.serial);
    // take_plan leaves audio channels untouched, so this catches a centre that moved away from one
    // that is running; disabled channels do not hold the capture.
    for (const auto& a : r.options.audio_channels)
        if (a.enabled && !inside(audio_passband(a)))
            throw PlanError(PlanIssue::running_misfit,
                            "The ticked bands would move the running capture of " + name +
                                " off audio receiver " + a.id +
                                ". Apply and Save restarts the receivers to resize it.",
                            "", r.serial);
    for (const auto& a : r.options.analysis_channels)
        if (a.enabled && !known(a.id) && !inside(analysis_passband(a)))
            throw PlanError(PlanIssue::running_misfit,
                            "The ticked bands would move the running capture of " + name +
                                " off analysis channel " + a.id +
                                ". Apply and Save restarts the receivers to resize it.",
                            "", r.serial);
}

}  // namespace

// Works on copies: the session comes in by value and the launches are edited in `result`, so a
// refusal by exception leaves the caller's data as it was. The answer has the same receivers in
// the same order as `running`.
std::vector<ReceiverLaunch> plan_retune(SessionProfile session,
                                        const std::vector<ReceiverLaunch>& running) {
    if (running.empty()) throw std::runtime_error("No running receivers to retune");
    refuse_unretunable(session.values, running);
    // Idle receivers are collected, and their assignments checked, before keep_running removes
    // them from the session; afterwards the errors could no longer name them.
    auto idle = idle_receivers(session, running);
    refuse_idle_assignments(session, idle);
    std::set<std::string> centre_changed = keep_running(session, running);
    std::vector<ReceiverLaunch> planned = plan_running(session, idle);

    std::vector<ReceiverLaunch> result = running;
    for (auto& r : result) {
        // The old channels and bands go first, so a receiver the plan leaves out decodes nothing
        // but stays in the result with its centre, audio and analysis channels.
        r.options.decoder_channels.clear();
        r.options.decoders = 0;
        r.bands.clear();
        r.values.erase("bands");
        r.values.erase("frequencies");
        const ReceiverLaunch* p = nullptr;
        for (const auto& candidate : planned)
            if (candidate.serial == r.serial) p = &candidate;
        if (!p) continue;
        take_plan(r, *p, centre_changed.count(r.serial) > 0);
        refuse_outside_capture(r);
    }
    return result;
}

}  // namespace launcher
