// The built-in frequency check scenarios: through a running receiver, and with the check's
// own receiver processes against a scripted engine.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "engine/live/control_client.hpp"
#include "gui/selftest/frequency_tests.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/self_test_port.hpp"

using harness::require;
using harness::wait_until;

namespace {

// A control that cannot be reached yet throws; turning that into false lets wait_until keep
// asking. The rfind at position 0 tests for a leading "OK".
bool answers_status(const std::string& path) {
    try {
        return audio_request(path, "RADIO STATUS", 200).rfind("OK", 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Reads the number right after the first marker, so "(+1.2 ppm" with marker "(+" gives 1.2. A
// missing marker or no number gives 0, which lies outside the ranges the callers accept.
double number_after(const std::string& text, const std::string& marker) {
    std::size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + marker.size(), nullptr);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Empty when no check is open or it has no message label, so a search for any wording then fails
// instead of reading a null widget.
std::string result_text(App& app) {
    auto c = app.frequency().current();
    return c && c->message ? gtk_label_get_text(GTK_LABEL(c->message)) : "";
}

// A button that exists but is hidden counts as no offer; the callers use the empty string to
// require that none is made.
std::string correction_offer(App& app) {
    auto c = app.frequency().current();
    if (!c || !c->set_button || !gtk_widget_get_visible(c->set_button)) return "";
    return gtk_button_get_label(GTK_BUTTON(c->set_button));
}

// Returns null for a serial without a button, which sensitive() below reports as not usable.
GtkWidget* calibrate(App& app, const std::string& serial) {
    auto it = app.frequency().calibrate_buttons().find(serial);
    return it == app.frequency().calibrate_buttons().end() ? nullptr : it->second;
}

bool sensitive(GtkWidget* w) {
    return w && gtk_widget_get_sensitive(w);
}

// Opens a check and waits for its end, leaving it open so the caller can read the result and must
// close it. The wait asks for current() each time because the check can be released meanwhile.
void run_frequency_check(App& app, const std::string& serial) {
    app.frequency().check(serial);
    require(app.frequency().current() != nullptr, "Frequency check did not open");
    wait_until([&] { return app.frequency().current() && app.frequency().current()->finished; },
               "Frequency check did not finish", 20);
}

// Restarts the check that is already open. The finished flag must be cleared at once, or the wait
// below would return immediately with the previous result.
void check_again(App& app) {
    app.frequency().begin();
    require(app.frequency().current() && !app.frequency().current()->finished,
            "Check again did not start over");
    wait_until([&] { return app.frequency().current() && app.frequency().current()->finished; },
               "Repeated frequency check did not finish", 20);
}

bool check_says(App& app, const std::string& part) {
    return contains(result_text(app), part);
}

// Pumps first so the dialog can be drawn. The picture is an extra: without a window or pixbuf it
// returns quietly and the test goes on. The pixbuf is a new reference and is released here; the
// window belongs to the dialog.
void save_dialog_picture(App& app, const std::string& path) {
    harness::pump(200);
    auto c = app.frequency().current();
    GdkWindow* window = c && c->dialog ? gtk_widget_get_window(c->dialog) : nullptr;
    if (!window) return;
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(window, 0, 0, gtk_widget_get_allocated_width(c->dialog),
                                   gtk_widget_get_allocated_height(c->dialog));
    if (!picture) return;
    gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
}

}  // namespace

void frequency_live_self_test(App& app) {
    SelfTestPort::listening_time(app.frequency(), 5.0);
    app.supervisor().start();
    // Start-up is awaited in stages: a launch that is receiving, then a control that answers, then
    // a usable calibrate button. A check begun earlier could find no live control to go through.
    wait_until([&] { return app.supervisor().receiving() && !app.supervisor().launches().empty(); },
               "The receiver did not start", 20);
    const launcher::ReceiverLaunch launch = app.supervisor().launches().front();
    std::string control =
        launch.values.count("audio-control") ? launch.values.at("audio-control") : "";
    wait_until([&] { return answers_status(control); }, "The receiver did not come up", 20);
    // The card learns of the live control at its next look, a moment after the receiver answers.
    wait_until([&] { return sensitive(calibrate(app, launch.serial)); },
               "A running receiver with live control cannot be calibrated", 20);
    app.frequency().check(launch.serial);
    require(app.frequency().current() && app.frequency().current()->live,
            "The check did not go through the running receiver");
    wait_until([&] { return app.frequency().current() && app.frequency().current()->finished; },
               "The live check did not finish", 30);
    std::string text = result_text(app);
    std::string offer = correction_offer(app);
    // With this variable set, the capture holds no standard: the result must name the nearest one
    // and offer nothing. The measurement, log and tooltip checks apply only to the other case.
    if (std::getenv("MORLITH_TEST_NO_STANDARD")) {
        require(contains(text, "covers no frequency standard") &&
                    contains(text, "The nearest is WWV 20 MHz") && offer.empty(),
                "A capture without a standard was not explained: " + text);
    } else {
        // 12 Hz at 10 MHz is 12 / 10 = 1.2 ppm, which is the middle of the second range. The
        // marker "(+" also checks the sign: a negative reading would not match it and would give
        // 0.
        double hz = number_after(text, "WWV 10 MHz: "), ppm = number_after(text, "(+");
        require(hz > 11.5 && hz < 12.5 && contains(text, "Hz high") && ppm > 1.15 && ppm < 1.25 &&
                    contains(text, " ppm"),
                "The carrier 12 Hz above WWV 10 MHz was not measured: " + text);
        // The correction opposes the error, so a carrier 1.2 ppm high asks for about -1.2. The
        // minus sign is part of the marker, which is why the number read here is positive.
        double proposed = number_after(offer, "Set correction to -");
        require(offer.rfind("Set correction to -1.", 0) == 0 && proposed > 1.15 &&
                    proposed < 1.25 && contains(offer, " ppm"),
                "The correction was not offered: " + offer);
        require(app.supervisor().receiving() && !app.supervisor().children().empty(),
                "The receiver did not keep running through the check");
        std::string status;
        try {
            status = audio_request(control, "STATUS", 2000);
        } catch (const std::exception& e) {
            status = e.what();
        }
        // Checked while the dialog is still open: the channel has to go when the check finishes,
        // not when it is closed.
        require(!contains(status, "fcal"), "The listening channel was left on the receiver");
        // One check must leave exactly one entry for this receiver, marked as made through the
        // running receiver.
        auto entries = app.frequency().calibration_history(launch.serial, 5);
        require(std::filesystem::exists(launcher::state_path("frequency-calibration.log")) &&
                    entries.size() == 1 &&
                    contains(entries.front(), "through the running receiver"),
                "The calibration was not logged");
        GtkWidget* button = calibrate(app, launch.serial);
        // GTK returns a newly allocated string, so it is copied and then freed; with no button or
        // tooltip it stays null, which g_free accepts.
        const char* tip = button ? gtk_widget_get_tooltip_text(button) : nullptr;
        std::string tooltip = tip ? tip : "";
        g_free(const_cast<char*>(tip));
        require(tooltip.rfind("Last: ", 0) == 0,
                "The calibrate button does not show the last calibration");
    }
    // A finished live check is released at once by close(), with no wait; the receiver itself runs
    // on until it is stopped below.
    app.frequency().close();
    require(!app.frequency().current(), "Closing the live check did not release it");
    app.supervisor().stop();
    // Stopping takes time, so the test ends only when the last child has left the list.
    wait_until([&] { return app.supervisor().children().empty(); }, "The receiver did not stop",
               20);
}

// Each serial stands for one behaviour of the receiver under test. Discovery must finish first,
// since the calibrate buttons are looked up by the serials it finds. A check is closed before the
// next receiver's turn because only one can be open.
void frequency_self_test(App& app) {
    app.discovery().refresh_devices(2000);
    wait_until([&] { return !app.operation().busy(); }, "Discovery did not finish", 20);
    for (const char* serial : {"REVERSED", "GOOD", "SLOW", "BROKEN", "DEAF"})
        require(sensitive(calibrate(app, serial)), "An idle attached receiver cannot be checked");
    SelfTestPort::listening_time(app.frequency(), 5.0);
    run_frequency_check(app, "GOOD");
    // The signal reads 2 ppm low with a correction of 0, so the offer is 0 - (-2) = +2.00 ppm.
    require(check_says(app, "low on") && check_says(app, "(-2.000 ppm") &&
                check_says(app, "2 stations agree") &&
                check_says(app, "Correction is now +0.00 ppm"),
            "A 2 ppm error was not measured on two stations");
    require(correction_offer(app) == "Set correction to +2.00 ppm",
            "The correction was not offered");
    // Taken before apply(), while the offer is still on the dialog.
    if (const char* shot = std::getenv("TELLOMAR_GUI_FREQUENCY_SCREENSHOT"))
        save_dialog_picture(app, shot);
    // An open check locks the buttons of other receivers too, not just its own.
    require(!sensitive(calibrate(app, "REVERSED")), "A second check can start while one is open");
    auto remove = app.pages().area().remove_buttons.find("GOOD");
    require(remove != app.pages().area().remove_buttons.end() &&
                !gtk_widget_get_sensitive(remove->second),
            "A receiver can be removed while its frequency is being checked");
    // Applying stores the correction for this receiver alone and withdraws the offer; the result
    // then asks for a second check to confirm it.
    app.frequency().apply();
    require(std::fabs(app.frequency().receiver_ppm("GOOD") - 2) < 1e-9 &&
                correction_offer(app).empty() && check_says(app, "Check again to confirm"),
            "The correction was not applied to the receiver");
    require(app.frequency().receiver_ppm("REVERSED") == 0,
            "The correction reached another receiver");
    check_again(app);
    require(check_says(app, "no correction is needed") && correction_offer(app).empty(),
            "A corrected receiver still asked for a correction");
    app.frequency().close();
    require(!app.frequency().current() && sensitive(calibrate(app, "REVERSED")),
            "Closing the check did not release it");

    run_frequency_check(app, "REVERSED");
    // The first reading looks just like GOOD's; only the check after applying shows that this
    // receiver takes corrections the other way round.
    require(correction_offer(app) == "Set correction to +2.00 ppm",
            "The reversed receiver's first reading was wrong");
    app.frequency().apply();
    check_again(app);
    // With +2 applied the error grows from -2 to -4 ppm. The usual rule would give 2 - (-4) = +6
    // and make it worse still, so the check must see the growth and offer -2.00 instead.
    require(check_says(app, "other way round") && check_says(app, "(-4.000 ppm") &&
                correction_offer(app) == "Set correction to -2.00 ppm",
            "A correction that made the error larger was not reversed");
    app.frequency().apply();
    check_again(app);
    // Adding 2 tests for a stored value of -2, within rounding.
    require(check_says(app, "no correction is needed") &&
                std::fabs(app.frequency().receiver_ppm("REVERSED") + 2) < 1e-9,
            "The reversed correction did not settle");

    app.frequency().close();
    run_frequency_check(app, "DEAF");
    // Both a 25 MHz and a 3.33 MHz station must be listed, which shows that silence on one
    // frequency does not end the search.
    require(check_says(app, "No frequency standard was heard") && check_says(app, "WWV 25 MHz: ") &&
                check_says(app, "CHU 3.33 MHz: ") && correction_offer(app).empty(),
            "Silence produced a reading or stopped early");

    app.frequency().close();
    // A failed start must still set finished, or the wait inside this helper would run out; the
    // receiver's own reason has to appear in the result.
    run_frequency_check(app, "BROKEN");
    require(check_says(app, "could not record") && check_says(app, "receiver is busy") &&
                correction_offer(app).empty(),
            "A receiver that failed to start was not explained");

    app.frequency().close();
    // Uses check() directly, because this one has to be interrupted. Waiting for the engine makes
    // sure that recording is under way when it is cancelled.
    app.frequency().check("SLOW");
    wait_until([&] { return app.frequency().current() && app.frequency().current()->engine; },
               "Recording did not start", 20);
    // Copied before closing, as the path is needed after the check object is gone.
    std::string profile = app.frequency().current()->profile_path;
    app.frequency().close();
    // close() returns before the receiver has stopped, and until then current() stays set and
    // every new check must be refused.
    require(!sensitive(calibrate(app, "GOOD")),
            "A new check can start while the cancelled receiver is still stopping");
    wait_until([&] { return !app.frequency().current(); },
               "A cancelled check never released the receiver", 20);
    // Once released, the other receivers can be checked again and the temporary profile must be
    // gone from disk.
    require(sensitive(calibrate(app, "GOOD")) && !std::filesystem::exists(profile),
            "A cancelled check left its receiver locked or its files behind");
}
