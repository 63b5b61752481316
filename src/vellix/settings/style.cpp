/*
 * Holds the pages' GTK style sheet and derives a second one from it for pages that sit inside a
 * host's window. window_css gives the whole sheet, including the rules for windows, dialogs, menus
 * and tooltips themselves. embedded_css reads that text line by line, leaves out the rules that
 * would restyle such host widgets, puts the others under the class vellix-pages and adds a few
 * rules of its own at the end. A change to the sheet thus reaches both forms, as long as a rule
 * keeps its selectors and declarations on one line.
 */
#include <sstream>

#include "vellix/settings/pages.hpp"

namespace vellix::pages {

// One rule per line: the embedded form is made line by line.
std::string window_css() {
    // Order counts in this text: between selectors of equal weight the later rule wins. A widget
    // with both card and warning-card gets its #FFB020 border because .warning-card comes after
    // .card, whose border shorthand sets #22384D.
    return R"(
window, dialog { background-color: #0A1420; color: #E9F1F9; font-family: Sans; font-size: 13px; }
label { color: #E9F1F9; }
messagedialog, messagedialog box, messagedialog .dialog-action-area, messagedialog headerbar, messagedialog .titlebar { background-color: #101E2C; border: none; box-shadow: none; }
menu { background-color: #101E2C; color: #E9F1F9; border: 1px solid #22384D; }
menuitem:hover { background-color: #22384D; }
tooltip, tooltip * { background-color: #17293B; color: #E9F1F9; font-family: Sans; font-size: 13px; }
.brand { color: #63B6EE; font-size: 11px; font-weight: bold; letter-spacing: 2px; }
.title { font-size: 21px; font-weight: bold; }
.page-title { font-size: 17px; font-weight: bold; }
.muted { color: #B0C6DA; }
.small { color: #7590A8; font-size: 12px; }
.card { background-color: #101E2C; border: 1px solid #22384D; border-radius: 12px; padding: 4px 16px; }
.card-title { color: #63B6EE; font-size: 14px; font-weight: bold; }
.row { padding-top: 10px; padding-bottom: 10px; }
.dot { font-size: 15px; }
.good { color: #35C759; }
.warning { color: #FFB020; }
.error { color: #FF5247; }
.warning-card { border-color: #FFB020; }
.warning-card .card-title { color: #FFB020; }
.textbox { border: 1px solid #22384D; border-radius: 6px; padding: 6px; background-color: #152838; }
.header { border-bottom: 1px solid #22384D; padding: 14px 20px 12px; }
.footer { border-top: 1px solid #22384D; padding: 8px 20px; }
.lamp-hot { color: #FF5247; font-weight: bold; }
button { background-image: none; background-color: #17293B; color: #E9F1F9; border: 1px solid #22384D; border-radius: 7px; padding: 7px 14px; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; }
button:hover { background-color: #22384D; }
button:active { background-color: #0E1A26; border-color: #3B9BE0; }
button:checked { background-color: #1C3A57; border-color: #3B9BE0; }
button:disabled, button:disabled label { color: #6B8093; }
button.primary { background-color: #FF7A47; color: #0A1420; font-weight: bold; border-color: #FF7A47; }
button.primary label { color: #0A1420; }
button.primary:hover { background-color: #FF9268; }
button.primary:disabled { background-color: #17293B; border-color: #22384D; }
button.primary:disabled label { color: #6B8093; }
button.link { background-color: transparent; border-color: transparent; padding: 2px 6px; }
button.link label { color: #63B6EE; }
button.mode { padding: 6px 16px; border-radius: 0; margin-right: -1px; }
button.mode:first-child { border-radius: 7px 0 0 7px; }
button.mode:last-child { border-radius: 0 7px 7px 0; }
button.mode:checked { background-color: #3B9BE0; border-color: #3B9BE0; }
button.mode:checked label { color: #0A1420; font-weight: bold; }
entry, spinbutton, combobox button { background-color: #152838; color: #E9F1F9; border: 1px solid #22384D; border-radius: 6px; min-height: 30px; box-shadow: none; background-image: none; }
entry:focus, spinbutton:focus { border-color: #3B9BE0; }
entry.invalid { border-color: #FF5247; }
spinbutton button { background-color: transparent; border: none; color: #B0C6DA; min-width: 18px; padding: 0 6px; }
switch { background-color: #152838; border: 1px solid #22384D; border-radius: 14px; background-image: none; }
switch:checked { background-color: #3B9BE0; }
switch slider { background-color: #E9F1F9; min-width: 20px; min-height: 20px; border-radius: 12px; background-image: none; box-shadow: none; }
checkbutton { padding: 4px; }
checkbutton check { background-color: #152838; border: 1px solid #7590A8; color: #E9F1F9; background-image: none; }
checkbutton check:checked { background-color: #3B9BE0; border-color: #63B6EE; }
checkbutton:hover check { border-color: #63B6EE; }
stacksidebar, stacksidebar list { background-color: #0A1420; border-right: 1px solid #22384D; }
stacksidebar row { padding: 11px 18px; border-left: 3px solid transparent; background-color: #0A1420; }
stacksidebar row label { color: #B0C6DA; }
stacksidebar row:hover { background-color: #101E2C; }
stacksidebar row:selected { background-color: #101E2C; border-left-color: #FF7A47; }
stacksidebar row:selected label { color: #E9F1F9; font-weight: bold; }
treeview.view { background-color: #101E2C; color: #E9F1F9; }
treeview.view:selected { background-color: #22384D; }
treeview.view header button { background-color: #101E2C; color: #7590A8; font-weight: normal; border: none; border-bottom: 1px solid #22384D; border-radius: 0; padding: 4px 8px; }
textview, textview text { background-color: #152838; color: #E9F1F9; }
entry selection, label selection, textview text selection { background-color: #3B9BE0; color: #0A1420; }
scrollbar trough { background-color: #101E2C; }
scrollbar slider { background-color: #22384D; border-radius: 6px; min-width: 6px; min-height: 6px; }
scrollbar slider:hover { background-color: #2E4A63; }
scrollbar slider:active { background-color: #3B9BE0; }
scale trough { background-color: #22384D; min-height: 4px; border-radius: 2px; }
scale highlight { background-color: #3B9BE0; }
scale slider { background-color: #FF7A47; min-width: 14px; min-height: 14px; border-radius: 7px; margin: -5px; background-image: none; }
separator { background-color: #1B2E40; min-height: 1px; min-width: 1px; }
*:link { color: #63B6EE; }
expander title, expander title label { color: #B0C6DA; }
scrolledwindow, viewport { background-color: transparent; border: none; }
)";
}

namespace {

// Strips spaces only, not tabs. Text that is empty or all spaces gives an empty string; without
// the test on a, substr would be called with npos and throw.
std::string trimmed(const std::string& text) {
    std::size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
    // For " dialog " a is 1 and b is 6, so 6 characters from index 1 remain.
    return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

// Tells whether a selector starts with the node name of a widget that belongs to the host. Only
// the start is looked at, so "messagedialog box" counts, while a listed name further along would
// not.
bool host_selector(const std::string& selector) {
    for (const char* word : {"window", "dialog", "messagedialog", "menu", "tooltip"}) {
        std::size_t n = std::char_traits<char>::length(word);
        // The node name must end where the word does: "menuitem:hover" starts with menu, but the i
        // after it is alphanumeric, so that rule stays, while "tooltip *" matches because a space
        // follows. The cast is needed since isalnum is undefined for negative char values.
        if (selector.compare(0, n, word) == 0 &&
            (selector.size() == n || !std::isalnum(static_cast<unsigned char>(selector[n]))))
            return true;
    }
    return false;
}

}  // namespace

std::string embedded_css() {
    std::istringstream in(window_css());
    std::string out, line;
    while (std::getline(in, line)) {
        std::size_t brace = line.find('{');
        // Skips the empty first line, as the raw string starts with a newline. A line holding only
        // declarations would be dropped just as silently.
        if (brace == std::string::npos) continue;
        std::vector<std::string> selectors;
        // Splits at every comma, so a selector with a comma inside parentheses would be cut in
        // two.
        std::stringstream list(line.substr(0, brace));
        bool host = false;
        for (std::string one; std::getline(list, one, ',');) {
            one = trimmed(one);
            host = host || host_selector(one);
            // The space makes a descendant selector: it reaches widgets inside a vellix-pages
            // container, not the container itself. The added class also gives the rule more weight
            // than its unprefixed form.
            selectors.push_back(".vellix-pages " + one);
        }
        // One host selector drops the whole line with every other selector on it, so host and page
        // widgets must not share a rule.
        if (host) continue;
        std::string joined;
        for (const auto& s : selectors) joined += (joined.empty() ? "" : ", ") + s;
        out += joined + " " + line.substr(brace) + "\n";
    }
    // These rules do not pass through the loop and so must carry their own scope. Text views name
    // the font again because the window rule that sets it was dropped above. A message dialog is a
    // window of its own, outside the container, so it is matched by the class vellix-dialog on the
    // dialog itself.
    out +=
        ".vellix-pages textview, .vellix-pages textview text { font-family: Sans; font-size: 13px; }\n"
        ".vellix-pages .card { padding: 4px 16px; }\n"
        "messagedialog.vellix-dialog, messagedialog.vellix-dialog box, messagedialog.vellix-dialog .dialog-action-area, "
        "messagedialog.vellix-dialog headerbar { background-color: #101E2C; border: none; box-shadow: none; }\n"
        "messagedialog.vellix-dialog label { color: #E9F1F9; }\n";
    return out;
}

}  // namespace vellix::pages
