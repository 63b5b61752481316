// A receiver's row note and which card controls stay usable while it runs.
#include <gtest/gtest.h>

#include "gui/config_model/config_model.hpp"

namespace {

using launcher::ReceiverCapture;
using launcher::ReceiverProfile;
using receiver_config::Note;
using receiver_config::receiver_note;

std::string rate(double r) { return std::to_string(static_cast<long>(r)) + " S/s"; }
std::string span(double s) { return std::to_string(static_cast<long>(s)) + " Hz"; }

TEST(ReceiverNote, SpotAndShareFlagsAddToTheCaptureLine) {
    ReceiverCapture used;
    used.serial = "S";
    used.backend = BackendType::sdrplay;
    used.rate = 2000000;
    used.width = 1800000;
    used.group_labels = {"20m"};
    used.used = true;
    // The same capture with only a problem added, so a different note can only come from that.
    ReceiverCapture broken = used;
    broken.problem = "busy";
    auto receiver = [](bool spot, bool share, bool enabled = true) {
        ReceiverProfile r;
        r.serial = "S";
        r.enabled = enabled;
        r.spot = spot;
        r.share = share;
        return r;
    };
    // The four pairs of spot and share on an enabled receiver, and one with neither flag that is
    // not enabled.
    const ReceiverProfile both = receiver(true, true), listen = receiver(false, true), own = receiver(true, false),
                          neither = receiver(false, false), unticked = receiver(false, false, false);
    struct Case {
        const char* name;
        bool band_mode;
        const ReceiverCapture* capture;
        const ReceiverProfile* receiver;
        Note want;
    };
    // The second member of a Note is true where the line is a warning. The capture's own problem
    // comes before the complaint about neither flag, as the "busy" row shows. An unticked receiver
    // gets no complaint, since having neither flag is no mistake there. Outside band mode, or
    // without a capture, the note is empty.
    const Case cases[] = {
        {"outside band mode", false, &used, &both, {}},
        {"spots and shares", true, &used, &both, {"20m · 2000000 S/s · 1800000 Hz", false}},
        {"shares only", true, &used, &listen, {"20m · 2000000 S/s · 1800000 Hz · listening only, no spotting", false}},
        {"spots only", true, &used, &own, {"20m · 2000000 S/s · 1800000 Hz · not shared", false}},
        {"neither", true, &used, &neither,
         {"Neither spotting nor shared: tick Spot or Share, or untick the receiver.", true}},
        {"neither, but the capture already warns", true, &broken, &neither, {"Cannot be used: busy", true}},
        {"unticked", true, &used, &unticked, {"20m · 2000000 S/s · 1800000 Hz", false}},
        {"no capture", true, nullptr, &listen, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(receiver_note(c.band_mode, c.capture, c.receiver, {}, true, rate, span), c.want) << c.name;
}

TEST(CardSensitivity, ARunningCardKeepsOnlyLiveKeysAndTheCentre) {
    // The values going in are the states of the switches, on or off; the values coming out say
    // whether each control can be used. Only agc is on here.
    const std::map<std::string, bool> sdrplay{{"sample-rate", false}, {"antenna", false}, {"usb-mode", false},
                                              {"audio-gain", false},  {"ppm", false},     {"bandwidth", false},
                                              {"center-frequency", false}, {"agc", true}, {"gain-reduction", false},
                                              {"lna-state", false},   {"rf-notch", false}, {"mw-notch", false}};
    auto running = receiver_config::card_sensitivity(sdrplay, "RSP2", true);
    // What remains locked while running is the sample rate, USB mode, audio gain and bandwidth.
    // Two more are locked for reasons of their own: gain-reduction because the AGC is on, and
    // mw-notch because this model lacks it and it is not ticked.
    const std::map<std::string, bool> want{{"sample-rate", false}, {"antenna", true},  {"usb-mode", false},
                                           {"audio-gain", false},  {"ppm", true},      {"bandwidth", false},
                                           {"center-frequency", true}, {"agc", true}, {"gain-reduction", false},
                                           {"lna-state", true},    {"rf-notch", true}, {"mw-notch", false}};
    EXPECT_EQ(running, want);
    auto manual = sdrplay;
    manual["agc"] = false;
    EXPECT_TRUE(receiver_config::card_sensitivity(manual, "RSP2", true)["gain-reduction"]) << "AGC off: IF reduction is set by hand";
    // On a stopped card nothing is locked, not even gain-reduction with the AGC on. The model is
    // one that has both notches, so the notch rule does not lock anything either.
    for (const auto& [key, on] : receiver_config::card_sensitivity(sdrplay, "RSPduo", false)) EXPECT_TRUE(on) << key;

    // The model is empty here and in the next map, yet ppm is locked in this one and usable in
    // that one. The answer for a key can therefore depend on which other keys the card has.
    const std::map<std::string, bool> rx888{{"rx888-attenuation", false}, {"rx888-gain", false}, {"rx888-rate", false},
                                            {"ppm", false}, {"agc", false}, {"center-frequency", false}};
    const std::map<std::string, bool> rx888_want{{"rx888-attenuation", true}, {"rx888-gain", true}, {"rx888-rate", false},
                                                 {"ppm", false}, {"agc", false}, {"center-frequency", true}};
    EXPECT_EQ(receiver_config::card_sensitivity(rx888, "", true), rx888_want);
    // Unlike gain-reduction above, rtl-gain stays usable while agc is on. The bias-T and the
    // sample rate stay locked until the receiver stops.
    const std::map<std::string, bool> rtl{{"rtl-gain", false}, {"agc", true}, {"ppm", false}, {"rtl-bias-t", false},
                                          {"sample-rate", false}};
    const std::map<std::string, bool> rtl_want{{"rtl-gain", true}, {"agc", true}, {"ppm", true}, {"rtl-bias-t", false},
                                               {"sample-rate", false}};
    EXPECT_EQ(receiver_config::card_sensitivity(rtl, "", true), rtl_want);
}

TEST(CardSensitivity, ANotchTheModelLacksCanOnlyBeTurnedOff) {
    struct Case { const char* model; bool rf_ticked, mw_ticked, rf, mw; };
    // A notch is usable if the model has it or if it is ticked. RSP2 has only the RF notch, RSPduo
    // both and RSP1 neither. With an unknown model, only the ticked notch is usable, so a setting
    // left over from another model can still be taken back.
    const Case cases[] = {
        {"RSP2", false, false, true, false}, {"RSP2", false, true, true, true}, {"RSPduo", false, false, true, true},
        {"RSP1", false, false, false, false}, {"", true, false, true, false},
    };
    for (const auto& c : cases) {
        // The receiver is stopped in these cases, so a locked notch can only be due to the model
        // and the tick.
        auto s = receiver_config::card_sensitivity({{"rf-notch", c.rf_ticked}, {"mw-notch", c.mw_ticked}}, c.model, false);
        EXPECT_EQ(s["rf-notch"], c.rf) << c.model << c.rf_ticked;
        EXPECT_EQ(s["mw-notch"], c.mw) << c.model << c.mw_ticked;
    }
}

}  // namespace
