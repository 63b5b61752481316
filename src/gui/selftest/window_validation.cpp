/*
 * Runs the widget validation's groups of stages in a fixed order and stops at the first that
 * fails. MORLITH_SELF_TEST_STAGES can narrow the run; its list is checked before any group starts.
 * Groups report through a ValidationOutput, which prints lines as they come and keeps the first
 * failure's text for the caller. The small helpers in the validation namespace read widgets and
 * let the main loop work between steps.
 */
#include "gui/selftest/window_validation.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gui/shell/app.hpp"

#include "gui/selftest/window_validation_pages.hpp"

// Flushed line by line, so what was reported is already out if a later stage crashes.
void ValidationOutput::line(const std::string& text) {
    lines_.push_back(text);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Later failures do not replace the first. Returning false lets a stage end with `return
// out.fail(...)`.
bool ValidationOutput::fail(const std::string& message) {
    if (failure_.empty()) failure_ = message.empty() ? "A widget validation check failed" : message;
    return false;
}

namespace validation {

bool contains(const std::string& text, const std::string& fragment) {
    return text.find(fragment) != std::string::npos;
}

// A missing or hidden label reads as empty. Only the label's own visible flag counts, not that of
// its parents.
std::string shown_text(GtkWidget* label) {
    if (!label || !gtk_widget_get_visible(label)) return "";
    const char* text = gtk_label_get_text(GTK_LABEL(label));
    return text ? text : "";
}

std::string tooltip_of(GtkWidget* widget) {
    if (!widget) return "";
    gchar* tip = gtk_widget_get_tooltip_text(widget);
    // GTK hands over an allocated copy, or null without a tooltip; g_free accepts both.
    std::string text = tip ? tip : "";
    g_free(tip);
    return text;
}

// Runs for the full 150 ms even when nothing is pending, so timers falling due in that time are
// handled too.
void settle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace validation

namespace {

struct Group {
    const char* name;
    std::function<bool(App&, ValidationOutput&)> run;
};

std::vector<Group> groups() {
    return {
        {"setup", run_setup_stages},
        {"pages", run_page_stages},
    };
}

// A comma-separated list of group names; empty runs every group. A name that is no group,
// or a list that names none, is an error: a run that checks nothing must not pass.
void check_stage_list(const std::string& list) {
    if (list.empty()) return;
    std::string known;
    for (const auto& group : groups()) known += std::string(known.empty() ? "" : ", ") + group.name;
    std::stringstream in(list);
    bool any = false;
    for (std::string item; std::getline(in, item, ',');) {
        // Empty items are skipped, so "setup,,pages" is valid while "," names nothing and fails
        // below. Spaces count: "setup, pages" fails on " pages".
        if (item.empty()) continue;
        bool found = false;
        for (const auto& group : groups()) found = found || item == group.name;
        if (!found)
            throw std::runtime_error(
                "MORLITH_SELF_TEST_STAGES names the stage \"" + item +
                "\", which is not one of the widget validation's stages: " + known);
        any = true;
    }
    if (!any)
        throw std::runtime_error("MORLITH_SELF_TEST_STAGES names no stage; the stages are: " +
                                 known);
}

bool chosen(const std::string& list, const std::string& name) {
    if (list.empty()) return true;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (item == name) return true;
    return false;
}

}  // namespace

int run_window_validation(App& app, ValidationOutput& out) {
    const char* only = std::getenv("MORLITH_SELF_TEST_STAGES");
    std::string list = only ? only : "";
    check_stage_list(list);
    for (const auto& group : groups()) {
        if (!chosen(list, group.name)) continue;
        bool passed = false;
        try {
            passed = group.run(app, out);
        } catch (const std::exception& e) {
            out.fail(e.what());
        }
        // A group fails by returning false, by throwing or by a recorded failure, even if it
        // returned true. The general text added here is kept only when nothing more exact was
        // recorded.
        if (!passed || out.failed()) {
            out.fail(std::string("The ") + group.name + " stages of the widget validation failed");
            return 1;
        }
    }
    if (app.window()) {
        gtk_widget_destroy(app.window());
    }
    if (!list.empty())
        out.line("Widget validation stages passed: " + list);
    else
        out.line("GUI widget validation passed");
    return 0;
}
