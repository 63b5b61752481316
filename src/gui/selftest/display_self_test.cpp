// --self-test-display: the Live pages' view and smoothing choices survive a restart, page
// switches and a profile being applied; a run may store new choices for the next one.
#include <cstdlib>
#include <string>

#include "gui/planner/plan.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/shell/app.hpp"

namespace {

// The fallback applies only when the variable is unset; one set to an empty string comes back
// empty.
std::string environment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// GTK returns null when no row is active, and a std::string must not be built from null.
std::string active_id(GtkWidget* combo) {
    const gchar* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
    return id ? id : "";
}

// Searches the rows by the combo's id column. gtk_tree_model_get hands over a copy of the string,
// so the comparison is stored before the copy is freed.
bool offers(GtkWidget* combo, const std::string& id) {
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    const int column = gtk_combo_box_get_id_column(GTK_COMBO_BOX(combo));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok;
         ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* row = nullptr;
        gtk_tree_model_get(model, &it, column, &row, -1);
        const bool same = row && id == row;
        g_free(row);
        if (same) return true;
    }
    return false;
}

// Looks at the family now current, so the same check can be repeated after every page switch or
// profile change.
void expect_saved_view(App& app) {
    const auto& gear = app.live().family_gear[app.live().family];
    harness::require(active_id(gear.view) == environment("TELLOMAR_TEST_VIEW", "1") &&
                         active_id(gear.smoothing) == environment("TELLOMAR_TEST_SMOOTHING", "3"),
                     "View/smoothing did not restore or were reset by a tab/profile change");
}

}  // namespace

void display_self_test(App& app) {
    GtkNotebook* book = GTK_NOTEBOOK(app.notebook());
    expect_saved_view(app);
    // Visits the other families first and ends on 0; pumping lets each switch take effect before
    // the next.
    for (int family : {1, 2, 0}) {
        gtk_notebook_set_current_page(book, gtk_notebook_page_num(book, app.live().pages[family]));
        harness::pump(20);
    }
    expect_saved_view(app);
    app.pages().apply_session(launcher::session_profile(launcher::defaults()));
    harness::pump(20);
    expect_saved_view(app);
    const auto& gear = app.live().family_gear[app.live().family];
    // Stored last, so the new choices cannot disturb the checks above. An id the combo does not
    // offer is skipped.
    if (const char* view = std::getenv("TELLOMAR_TEST_SET_VIEW"); view && offers(gear.view, view))
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(gear.view), view);
    if (const char* smoothing = std::getenv("TELLOMAR_TEST_SET_SMOOTHING");
        smoothing && offers(gear.smoothing, smoothing))
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(gear.smoothing), smoothing);
    gtk_widget_destroy(app.window());
}
