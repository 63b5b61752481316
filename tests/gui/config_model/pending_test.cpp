// What a change to a running session needs: nothing, live settings, a retune or restarts.
#include <gtest/gtest.h>

#include <stdexcept>

#include "gui/config_model/config_model.hpp"

namespace {

using launcher::ReceiverLaunch;
using receiver_config::Pending;
using receiver_config::pending_change;

// Compares hand-built wanted and running launch lists through pending_change, without the planner.
// Each row of the first table holds both lists, a script for the retune callback and the full
// expected answer, and the loop runs the rows one by one and counts how often the callback is
// asked. The second table checks live_setting alone, by key and backend flags. The launches put
// the capture centre 26 kHz above the dial, so 14074000 gives 14100000, and extra values replace
// the defaults with the same key.
ReceiverLaunch launch(const std::string& serial, double dial, launcher::Values extra = {}) {
    ReceiverLaunch l;
    l.serial = serial;
    l.values = {{"bands", "20"}, {"modes", "FT8"}, {"audio-control", "audio-1-0.sock"}, {"pskreporter", "true"},
                {"gain-reduction", "40"}, {"known-band-modes", "20:cw"}};
    for (auto& [k, v] : extra) l.values[k] = v;
    l.options.frequency = dial + 26000;
    l.options.decoder_channels = {{dial, DigitalMode::FT8}};
    return l;
}

// One row of the table. The receiver serial is the outer key of live and the entry in restart, so
// a row can say which receiver is touched and with what.
struct Case {
    const char* name;
    std::vector<ReceiverLaunch> running, wanted;
    int retune;  // 0: the retune plan is not asked for, 1: it keeps the running tuning, 2: it retunes, 3: it throws
    Pending::Kind kind;
    bool all;
    std::set<std::string> restart, reasons;
    std::map<std::string, std::map<std::string, std::string>> live;
    bool retuned;
};

TEST(PendingChange, EachEditFindsItsLeastDisruptiveWay) {
    ReceiverLaunch a = launch("A", 14074000), b = launch("B", 7074000);
    // Takes the launch by value, so a and b stay as they were and can be used again in later rows.
    // The value "-" is not a setting: it erases the key, which is how a row tells a removed
    // setting from a changed one.
    auto with = [](ReceiverLaunch l, launcher::Values v) {
        for (auto& [k, x] : v) {
            if (x == "-") l.values.erase(k);
            else l.values[k] = x;
        }
        return l;
    };
    // Adds a 17 m channel but leaves the centre at 14100000, so whether the running capture can
    // carry it is left to the retune callback.
    ReceiverLaunch a_band = with(a, {{"bands", "20,17"}, {"modes", "FT8,FT4"}});
    a_band.options.decoder_channels.push_back({18100000, DigitalMode::FT8});
    ReceiverLaunch b_centre = with(b, {{"center-frequency", "7150000"}});
    b_centre.options.frequency = 7150000;
    // Tells this centre apart from the one in a_audio, which leaves the flag as launch made it.
    // Here the moved centre counts as a change and widens a restart to all receivers; there the
    // same key is ignored.
    b_centre.automatic_center = false;
    // The planner writes its own centre down when an audio receiver shares the capture.
    ReceiverLaunch a_audio = with(a, {{"center-frequency", "14120000"}});
    a_audio.options.frequency = 14120000;

    // When all is true, restart stays empty, because naming single receivers would add nothing. A
    // restart also carries the live edits with it: in the row that changes gain-reduction and
    // pskreporter together, live is empty and only gain-reduction is a reason.
    const Case cases[] = {
        {"nothing running, nothing planned", {}, {}, 0, Pending::nothing, false, {}, {}, {}, false},
        {"unchanged", {a, b}, {a, b}, 0, Pending::nothing, false, {}, {}, {}, false},
        {"only the control socket path", {a}, {with(a, {{"audio-control", "x.sock"}})}, 0, Pending::nothing, false, {}, {}, {}, false},
        {"PSK Reporter goes live", {a, b}, {with(a, {{"pskreporter", "false"}}), b}, 0, Pending::live_only, false, {}, {},
         {{"A", {{"pskreporter", "false"}}}}, false},
        {"a centre the planner chose beside an audio receiver", {a}, {a_audio}, 0, Pending::nothing, false, {}, {}, {},
         false},
        {"a band ticked whose retune fails", {a}, {a_band}, 3, Pending::restarting, true, {}, {}, {}, false},
        {"a band ticked that fits the capture", {a}, {a_band}, 2, Pending::retuning, false, {}, {}, {}, true},
        {"a known row retunes", {a}, {with(a, {{"known-band-modes", "20:cw+rtty"}})}, 2, Pending::retuning, false, {}, {}, {}, true},
        {"a retune plan that keeps the tuning", {a}, {with(a, {{"known-band-modes", "20:cw+rtty"}})}, 1, Pending::nothing,
         false, {}, {}, {}, false},
        {"a non-live key restarts only its receiver", {a, b}, {with(a, {{"gain-reduction", "30"}, {"pskreporter", "false"}}), b},
         0, Pending::restarting, false, {"A"}, {"gain-reduction"}, {}, false},
        {"a removed live key restarts", {a, b}, {with(a, {{"pskreporter", "-"}}), b}, 0, Pending::restarting, false, {"A"}, {}, {},
         false},
        {"the other receiver's centre moved too", {a, b}, {with(a, {{"gain-reduction", "30"}}), b_centre}, 0, Pending::restarting,
         true, {}, {"gain-reduction"}, {}, false},
        {"a non-live key on every receiver", {a, b}, {with(a, {{"sample-rate", "2000000"}}), with(b, {{"rtl-gain", "20"}})}, 0,
         Pending::restarting, true, {}, {"rtl-gain", "sample-rate"}, {}, false},
        {"a receiver added", {a}, {a, b}, 0, Pending::restarting, true, {}, {"which receivers are used"}, {}, false},
        {"a receiver swapped", {a}, {b}, 0, Pending::restarting, true, {}, {"which receivers are used"}, {}, false},
        {"known-modes beside known-band-modes is not compared", {a}, {with(a, {{"known-modes", "cw"}})}, 0, Pending::nothing,
         false, {}, {}, {}, false},
        {"known-modes alone is a setting", {with(a, {{"known-band-modes", "-"}})},
         {with(a, {{"known-band-modes", "-"}, {"known-modes", "cw"}})}, 0, Pending::restarting, true, {}, {"known-modes"}, {}, false},
    };
    for (const auto& c : cases) {
        int asked = 0;
        // Stands in for the retune planner and follows the row's script. It captures the row by
        // reference and is built anew for each one.
        auto retune = [&]() -> std::vector<ReceiverLaunch> {
            ++asked;
            // A throwing plan must not escape pending_change: the row expects it to become a
            // restart of all receivers.
            if (c.retune == 3) throw std::runtime_error("Retune works on local SDRplay and RX-888 receivers.");
            // Handing back the running launches means the edit leaves the tuning as it is, so the
            // answer is nothing although a value differs.
            if (c.retune == 1) return c.running;
            return c.wanted;
        };
        Pending p = pending_change(c.wanted, c.running, retune);
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.all, c.all) << c.name;
        EXPECT_EQ(p.restart, c.restart) << c.name;
        EXPECT_EQ(p.reasons, c.reasons) << c.name;
        EXPECT_EQ(p.live, c.live) << c.name;
        EXPECT_EQ(p.retune, c.retuned) << c.name;
        // The callback must run exactly once where the row scripts it and not at all otherwise, so
        // a live edit or a plain restart does not pay for a retune plan.
        EXPECT_EQ(asked, c.retune ? 1 : 0) << c.name;
    }
}

// The same key can be live on one backend and not on another: agc is live with the rtl flag or
// with neither flag, but not with rx888 set, where rx888-gain is live and rx888-rate is not.
TEST(PendingChange, LiveSettingsFollowTheCardsBackend) {
    struct Case { const char* key; bool rx888, rtl, live; };
    const Case cases[] = {
        {"agc", false, true, true},         {"agc", false, false, true},      {"agc", true, false, false},
        {"rx888-rate", true, false, false}, {"rx888-gain", true, false, true}, {"rtl-gain", true, true, true},
        {"ppm", false, true, true},         {"lna-state", false, false, true}, {"sample-rate", false, false, false},
        {"center-frequency", false, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(receiver_config::live_setting(c.key, c.rx888, c.rtl), c.live) << c.key << c.rx888 << c.rtl;
}

}  // namespace
