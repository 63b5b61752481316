// The activity scenario: its first stage (tab order, Live Text Modes, the fax schedule and
// captions, Live Images), then the look, the interface size, the Stats tab, the Live
// dashboard, the update button and the start-when-opened option, the graph controls and a
// decode burst.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gtk_shared/ui_scale.hpp"
#include "gui/selftest/activity_tests.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/shell/app.hpp"
#include "gui/support/choices.hpp"

namespace {

using harness::require;

// The page is found by its widget, so renaming or retitling a tab cannot upset the result. GTK
// answers -1 when the child is not a page of the notebook.
int page_of(App& app, GtkWidget* child) {
    return gtk_notebook_page_num(GTK_NOTEBOOK(app.notebook()), child);
}

// Returns the first page whose tab text equals the title exactly, or -1. The position is read from
// the notebook at the time of the call, so it has to be asked again after tabs move.
int page_named(App& app, const std::string& title) {
    GtkNotebook* nb = GTK_NOTEBOOK(app.notebook());
    for (int i = 0; i < gtk_notebook_get_n_pages(nb); ++i) {
        GtkWidget* tab = gtk_notebook_get_tab_label(nb, gtk_notebook_get_nth_page(nb, i));
        if (GTK_IS_BOX(tab)) {  // a label with the page's own buttons after it
            GList* children = gtk_container_get_children(GTK_CONTAINER(tab));
            tab = children ? GTK_WIDGET(children->data) : nullptr;
            // The list belongs to the caller but the widgets in it do not, so only the list is
            // freed and tab stays valid. An empty box leaves tab null, which GTK_IS_LABEL below
            // turns down.
            g_list_free(children);
        }
        if (GTK_IS_LABEL(tab) && title == gtk_label_get_text(GTK_LABEL(tab))) return i;
    }
    return -1;
}

// rfind with position 0 can match only at the very start, so a long text is not searched through.
// An empty start matches any text.
bool begins(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// Writes a picture of one flat colour, enough for the tab to load. The colour comes as 0xRRGGBB
// and the fill wants RGBA, so 0x406080 becomes 0x406080ff. Returns false when the pixbuf cannot be
// allocated or the file cannot be saved.
bool write_png(const std::string& path, int width, int height, guint32 rgb) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!p) return false;
    gdk_pixbuf_fill(p, rgb << 8 | 0xff);
    bool ok = gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(p);
    return ok;
}

// Reads the font the widget is really drawn with, after style sheets and scaling. Pango keeps
// sizes in units of 1/PANGO_SCALE point, so 10240 units give 10 points. Returns 0 when the style
// has no font.
double font_points(GtkWidget* widget) {
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    PangoFontDescription* font = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &font, nullptr);
    if (!font) return 0;
    double points = static_cast<double>(pango_font_description_get_size(font)) / PANGO_SCALE;
    // The style context hands out its own copy of the description, which the caller has to free.
    pango_font_description_free(font);
    return points;
}

// The log lines carry path= in quotes. Nothing inside the path is escaped.
std::string in_quotes(const std::string& path) {
    return "\"" + path + "\"";
}

}  // namespace

namespace {

// Live Images: a chart under way and finished, opening and throwing away pictures, and the
// SSTV pictures kept apart from the fax charts.
void live_images(App& app) {
    using images_gui::ImagesTab;
    // The log lines below go in through the same append call as a receiver's output, so the tab is
    // tested with the parsing in front of it. The steps build on each other: the number of
    // pictures and the first line of the text depend on what went before.
    auto& images = *app.listening().images;
    app.logs().append(
        "SIG WEFAX-120/576 261013_181530 8.503900 MHz: wefax-progress track=2147483648 ch=faxnmg8 "
        "lines=350",
        false, "RX-888 · 1");
    require(images.text() == "Receiving NMG New Orleans 8503.9: 350 lines\n",
            "Live Images does not show a chart under way");
    // The same track and channel now report a finished picture, which must end the row under way.
    // The path lies outside the tab's folder, so no picture may appear in its place and the tab
    // goes back to its empty text.
    app.logs().append(
        "SIG WEFAX-120/576 261013_182530 8.503900 MHz: wefax-image track=2147483648 ch=faxnmg8 "
        "lines=1200 "
        "path=\"/nonexistent/fax.png\"",
        false, "RX-888 · 1");
    require(images.pictures() == 0 && images.text() == "No weather fax charts received yet.\n",
            "Live Images kept a finished chart as under way");

    // Finished pictures: the tab shows only files of its own folder, so the test folder stands in.
    std::string folder;
    try {
        folder = harness::make_temp_folder("tellomar-images-test");
    } catch (const std::exception&) {
        require(false, "No temporary folder for the picture test");
    }
    // The folder and the two hooks for opening and discarding are replaced for the test and put
    // back further down. Without that, later stages would use the temporary folder and the fake
    // actions.
    std::string saved_folder = images.folder;
    images.folder = folder;
    // The name has the form the captions are read from: kind, date, time and whole kHz. The 8503.9
    // kHz of the log line is therefore 8503 here and in the caption expected below.
    std::string chart = folder + "/wefax-20261013-182530-8503.png";
    require(write_png(chart, 64, 48, 0x808080), "Could not write the test picture");
    auto saved_discard = ImagesTab::discard;
    // Deletes the file outright, so the test leaves nothing in the user's Trash. The boolean
    // result and the error text follow the same contract as the real action.
    auto deleting = [](const std::string& path, std::string& error) {
        if (std::remove(path.c_str()) == 0) return true;
        error = "no such file";
        return false;
    };
    ImagesTab::discard = deleting;
    app.logs().append(
        "SIG WEFAX-120/576 261013_182530 8.503900 MHz: wefax-image track=2147483648 ch=faxnmg8 "
        "lines=1200 path=" +
            in_quotes(chart),
        false, "RX-888 · 1");
    require(images.pictures() == 1, "Live Images did not show a finished chart");
    // The transmitter, time and frequency can be had from the file name, but the 1200 lines and
    // the receiver name appear only in the log line. Finding them in the caption shows that both
    // sources were joined.
    require(
        images.text().find(
            "NMG New Orleans 8503 kHz · 2026-10-13 18:25 UTC · 1200 lines · RX-888 · 1\n") !=
            std::string::npos,
        "A chart received live is not captioned with its transmitter, time, lines and receiver: " +
            images.text());

    // The replacement openers hold a reference to the local variable opened, so the saved opener
    // has to be back in place before this function returns.
    auto saved_opener = ImagesTab::opener;
    std::string opened;
    ImagesTab::opener = [&opened](const std::string& path, GtkWidget*, std::string& error) {
        opened = path;
        error = "no picture viewer";
        return false;
    };
    // The left side runs first and fills opened, so the comparison on the right sees the path of
    // this very call.
    require(!images.open(chart, nullptr) && opened == chart,
            "Live Images did not open the clicked picture");
    require(begins(images.text(),
                   "Could not open wefax-20261013-182530-8503.png: no picture viewer. The path is "
                   "in the Logs tab.\n"),
            "Live Images does not say a picture could not be opened");
    // The tab shows only the file's name, while the log must hold the full path, because the tab's
    // message sends the user there for it.
    require(app.logs().program_tail(50).find("Live Images: could not open " + chart +
                                             ": no picture viewer") != std::string::npos,
            "The Logs tab does not name a picture that could not be opened");
    ImagesTab::opener = [&opened](const std::string& path, GtkWidget*, std::string&) {
        // The added mark tells this opener's call from the one before, which left the plain path
        // in opened.
        opened = path + "!";
        return true;
    };
    require(images.open(chart, nullptr) && opened == chart + "!",
            "Live Images did not open the picture");
    ImagesTab::opener = saved_opener;

    ImagesTab::discard = [](const std::string&, std::string& error) {
        error = "read-only folder";
        return false;
    };
    // A refused discard must keep the picture listed, because the file is still there and the user
    // may want to try again.
    require(!images.trash(chart) && images.pictures() == 1,
            "A picture that could not be thrown away left the tab");
    require(
        begins(images.text(),
               "Could not move wefax-20261013-182530-8503.png to the Trash: read-only folder.\n"),
        "Live Images does not say a picture could not be thrown away");
    require(app.logs().program_tail(50).find("could not move " + chart + " to the Trash") !=
                std::string::npos,
            "The Logs tab does not name a picture that could not be thrown away");
    ImagesTab::discard = deleting;
    // Three things have to agree: the call reports success, the tab lists nothing, and the file is
    // really gone from the disk.
    require(images.trash(chart) && images.pictures() == 0 && !std::filesystem::exists(chart),
            "The trash can left the picture");
    require(!images.trash(chart), "A picture already thrown away was thrown away again");

    // One fax chart goes in ahead of the SSTV flood, so that it would be the first to fall out if
    // both kinds shared one queue.
    std::string second = folder + "/wefax-20261013-183530-8503.png";
    require(write_png(second, 64, 48, 0x808080), "Could not write the test chart");
    app.logs().append(
        "SIG WEFAX-120/576 261013_183530 8.503900 MHz: wefax-image track=2147483648 ch=faxnmg8 "
        "lines=1200 path=" +
            in_quotes(second),
        false, "RX-888 · 1");
    std::vector<std::string> sstv;
    // Thirty pictures, one a minute from 19:00 to 19:29, are more than a view keeps. File name and
    // log stamp are built from the same minute: mm = 29 gives 192900 in both.
    for (int mm = 0; mm < 30; ++mm) {
        char name[64];
        std::snprintf(name, sizeof name, "/sstv-20261013-19%02d00-14230-M1.png", mm);
        sstv.push_back(folder + name);
        require(write_png(sstv.back(), 32, 32, 0x406080), "Could not write a test SSTV picture");
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "19%02d00", mm);
        app.logs().append(
            std::string("SIG SSTV-M1 261013_") + stamp +
                " 14.231873 MHz: wefax-image track=2147483648 ch=sstv20 lines=256 path=" +
                in_quotes(sstv.back()),
            false, "RX-888 · 1");
    }
    // Each kind has its own queue. Of the 30 SSTV pictures 24 stay and 6 drop out, while the
    // single fax chart is untouched.
    require(images.views[ImagesTab::fax].queue.size() == 1 &&
                images.views[ImagesTab::sstv].queue.size() == 24,
            "SSTV pictures pushed the fax charts off Live Images");
    images.show(ImagesTab::sstv);
    // The log line says 14.231873 MHz but the caption shows 14230 kHz, the number in the file
    // name. The time 19:29 belongs to the last picture added, so the newest one survived the
    // limit.
    require(
        images.text().find("\n14230 kHz · M1 · 2026-10-13 19:29 UTC · 256 lines · RX-888 · 1\n") !=
            std::string::npos,
        "The newest SSTV picture is not listed in its view: " + images.text());
    images.trash(second);
    // The results are not checked, since 6 of the 30 paths have already left the queue. What
    // counts is that the tab ends up empty.
    for (auto& path : sstv) images.trash(path);
    require(images.pictures() == 0 && images.text() == "No SSTV pictures received yet.\n",
            "Live Images: the SSTV view does not say it is empty");
    // The view goes back to fax only after the empty SSTV text was read, because text() follows
    // the view being shown.
    images.show(ImagesTab::fax);
    ImagesTab::discard = saved_discard;
    images.folder = saved_folder;
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail a scenario whose checks have passed.
    std::filesystem::remove_all(folder, ec);
}

// Choosing an interface size enlarges text and graphs; Automatic follows the monitor and
// says the size it picked. The size the window had is put back.
void interface_size(App& app) {
    GtkWidget* combo = app.interface_size_combo();
    // The factor, the chosen percentage and the font size are taken before anything changes. The
    // first and last are the base for the ratio below, and the percentage is what gets restored.
    double f0 = ui_scale::factor();
    int p0 = app.interface_size();
    double t0 = font_points(combo);
    // The drawing area is never put in a container, so the test sinks the floating reference and
    // owns the widget until the unref below.
    GtkWidget* area = g_object_ref_sink(gtk_drawing_area_new());
    ui_scale::size_request(area, 180, 38);
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), "150");
    harness::pump(250);
    // GTK already draws at the monitor's whole-number scale, so that part is divided out: 150 % is
    // a factor of 1.5 on a normal monitor and 0.75 on one with scale 2.
    double s = 1.5 / std::max(1, gtk_widget_get_scale_factor(app.window()));
    require(app.interface_size() == 150 && std::abs(ui_scale::factor() - s) < 1e-6,
            "Choosing 150 % does not set the interface size");
    // The text is compared by ratio, as the window may already have been scaled at the start. With
    // 10 points at factor 1, a factor of 1.5 must give 15, and 0.2 point is left for rounding.
    require(std::abs(font_points(combo) - t0 * s / f0) < 0.2,
            "The interface size does not enlarge the text");
    int w = 0, h = 0;
    gtk_widget_get_size_request(area, &w, &h);
    // The area was registered at 180 by 38, so at factor 1.5 it must ask for 270 by 57.
    require(
        w == static_cast<int>(std::lround(180 * s)) && h == static_cast<int>(std::lround(38 * s)),
        "The interface size does not enlarge a graph");
    g_object_unref(area);
    // The id 0 stands for Automatic, and interface_size() then reports 0 instead of a percentage.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), "0");
    harness::pump(250);
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] {
            return app.interface_size() == 0 &&
                   std::abs(ui_scale::factor() - ui_scale::automatic(app.window())) < 1e-6;
        },
        "Automatic does not follow the monitor", 5);
    gchar* shown = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
    bool says = shown && begins(shown, "Automatic (");
    g_free(shown);
    require(says, "Automatic does not say the size it picked");
    // The stored size is restored first and the style rebuilt from it. The combo is set last, so
    // that it shows the same size the window uses.
    app.set_interface_size(p0);
    ui_scale::refresh();
    harness::pump(250);
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), std::to_string(p0).c_str());
}

}  // namespace

// Runs the stages in a fixed order on one window, and a failed check throws and ends the scenario.
// Later stages lean on earlier ones: the session built here is handed on to the dashboard and
// graph checks, and the text lines logged early are read again after the picture test.
void activity_self_test(App& app) {
    launcher::SessionProfile session;
    session.values = launcher::defaults();
    session.values["modes"] = "FT8,FT4";
    session.values["bands"] = "40,30,20,17,15,6";
    // The first entry is written as a std::pair so that the list has a type, and the other two are
    // converted to it. The three serials are made up, so the scenario needs no radio attached.
    for (auto [serial, model] :
         {std::pair{"RSP1_TEST", "RSP1"}, {"RSP2_TEST", "RSP2"}, {"RSPDX_TEST", "RSPdx"}}) {
        launcher::ReceiverProfile r;
        r.serial = serial;
        r.model = model;
        r.enabled = r.available = r.spot = r.share = true;
        if (r.serial == "RSP2_TEST") r.values.insert_or_assign("antenna", "A");
        session.receivers.push_back(r);
    }
    app.pages().apply_session(session);
    app.show(support_gui::Tab::live_ft8);
    gtk_window_resize(GTK_WINDOW(app.window()), 1920, 1080);
    harness::pump(250);

    int wspr = page_named(app, "Live WSPR");
    // Stats has to be three places after Live WSPR, which leaves two pages between them. The next
    // check pins Live Text Modes to the first of these.
    require(page_named(app, "Stats") == wspr + 3, "Stats tab is not after the Live tabs");
    require(page_of(app, app.listening().text_modes->root) == wspr + 1,
            "Live Text Modes is not after Live WSPR");

    auto& modes = *app.listening().text_modes;
    app.logs().append(
        "SIG PSK31 261013_181530 14.070912 MHz: text track=7 ch=psk20 snr=14.2 text=\"cq cq de \"",
        false, "RSP2 · 1");
    // Flushing at once takes the pending text to the list without waiting. This first piece has no
    // calls= field and must stay unlisted, yet its words have to be kept for the row they join
    // later.
    modes.flush();
    require(modes.text().empty(), "Text with no callsign was listed");
    app.logs().append(
        "SIG PSK31 261013_181532 14.070912 MHz: text track=7 ch=psk20 snr=15.0 text=\"k1abc k1abc "
        "k\" "
        "calls=K1ABC:0.95",
        false, "RSP2 · 1");
    // Two lines that must leave no row: text without a callsign, and a HAM survey line that does
    // carry one. The survey line shows that having a callsign is not enough to be listed.
    app.logs().append(
        "SIG CW 261013_181540 14.100000 MHz: text track=9 ch=ibp20 snr=9.0 text=\"e e t\"", false,
        "RSP2 · 1");
    app.logs().append(
        "SIG HAM PSK31 261013_181541 14.071000 MHz: text id=4 bw=60 snr=9.0 text=\"survey\" "
        "calls=W1AW:0.9",
        false, "RSP2 · 1");
    modes.flush();

    using images_gui::ImagesTab;
    // 750 minutes after midnight is 12:30, so both transmissions are still running. The entries
    // come in order of their end, 12:38 before 14:55.
    require(ImagesTab::schedule(750, 2) ==
                "On now until 12:38\n    NMC Pt. Reyes  4346 8682 12786 17151.2\nOn now until "
                "14:55\n    NMG New "
                "Orleans  4317.9 8503.9 12789.9 17146.4\n",
            "Fax schedule does not list what is on the air");
    // 1430 minutes is 23:50, and these transmissions end at 00:00, 00:06 and 00:28 of the next
    // day. Comparing plain clock times would take them for finished or sort them wrongly.
    require(ImagesTab::schedule(1430, 3) ==
                "On now until 00:00\n    HLL2 Seoul  3585 5857.5 7433.5 9165\nOn now until 00:06\n "
                "   NMC Pt. Reyes  "
                "8682 12786 17151.2 22527\nOn now until 00:28\n    NOJ Kodiak  2054 4298 8459 "
                "12412.5\n",
            "Fax schedule is wrong across midnight");
    require(ImagesTab::caption("wefax-20261018-070203-7880.png") ==
                    "DWD Pinneberg 7880 kHz · 2026-10-18 07:02 UTC" &&
                begins(ImagesTab::caption("wefax-20261018-110003-2054.png"), "NOJ Kodiak 2054"),
            "A DWD or Kodiak fax chart is not captioned with its transmitter");
    require(ImagesTab::caption("wefax-20261018-100203-9110.png") ==
                "NMF Boston 9110 kHz · 2026-10-18 10:02 UTC",
            "Fax caption does not name the transmitter");
    // The input has no comma, so one in the result can only come from formatting 12.5 × 1.5 =
    // 18.75. Under a locale with a decimal comma that would be 18,75px, which is not valid CSS.
    std::string scaled = ui_scale::scale_css("label { font-size: 12.5px; margin: 3px; }", 1.5);
    require(scaled.find(',') == std::string::npos && scaled.find("px") != std::string::npos,
            "Interface size wrote a locale decimal comma into the style: " + scaled);
    require(
        begins(ImagesTab::caption("wefax-20261014-024301-6341.png"), "NMF Boston 6341 kHz") &&
            begins(ImagesTab::caption("wefax-20261014-024301-8682.png"), "NMC Pt. Reyes 8682 kHz"),
        "Fax caption transmitter lookup is off");
    // A frequency that matches no transmitter gets a caption without a name, and an SSTV file
    // shows its mode in the caption instead.
    require(begins(ImagesTab::caption("wefax-20261014-024301-7000.png"), "7000 kHz") &&
                begins(ImagesTab::caption("sstv-20261014-174001-14230-S1.png"), "14230 kHz · S1"),
            "Caption names a transmitter it should not");

    live_images(app);

    // Stage 2 begins with the Live Text Modes row.
    require(modes.text() == "18:15:32\tPSK 20 m\tPSK31\tK1ABC\tcq cq de k1abc k1abc k\n",
            "Live Text Modes row is wrong");
    activity_look::theme_checks(app);
    // The interface size: lengths, text and graphs grow; Automatic follows the monitor.
    require(
        ui_scale::scale_css(
            "a { font-size: 13px; padding: 9px 10px; border: 1px solid; margin: -5px; }", 1.5) ==
            "a { font-size: 19.5px; padding: 14px 15px; border: 1px solid; margin: -8px; }",
        "The interface size does not scale the style's lengths");
    interface_size(app);
    activity_look::look_shots(app, ui_scale::factor());
    app.show(support_gui::Tab::live_ft8);
    activity_look::pause_loop();
    activity_look::stats_checks(app);

    // The history size from before the dashboard's own fixture is handed to the next stage, which
    // needs it as its starting point. The two calls therefore cannot be swapped.
    const std::size_t history_before = activity_look::dashboard_checks(app, session);
    activity_look::incoming_checks(app, history_before);

    // The update button beside the totals, and the start-when-opened option.
    GtkWidget* update = app.support().widgets().update_button;
    require(update && !gtk_widget_get_visible(update),
            "The Update! button shows with no update known");
    // An invented release with a version far above any real one. The checksum is 64 letters
    // because a SHA-256 written in hex has that length.
    update_check::Release release;
    release.version = "99.0.0";
    release.file = "morlith_99.0.0_amd64.deb";
    release.url = "https://" + update_check::site() + "/files/" + release.file;
    release.sha256 = std::string(64, 'a');
    release.size = 1;
    app.support().update_apply(release);
    activity_look::pause_loop();
    // Visible is only the widget's own flag, while mapped means it is really on screen with its
    // parents. The totals label must be mapped too, so the button may not push it out.
    require(gtk_widget_get_visible(update) && gtk_widget_get_mapped(update) &&
                std::string(gtk_button_get_label(GTK_BUTTON(update))) == "Update! 99.0.0" &&
                gtk_widget_get_mapped(app.live().metric_label),
            "Update! 99.0.0 did not appear beside the totals");
    require(app.support().update_release() && app.support().update_release()->version == "99.0.0" &&
                app.support().update_release()->file == release.file,
            "The update was not noted");
    // An empty optional means that no newer release exists, and both the button and the remembered
    // release must go.
    app.support().update_apply(std::nullopt);
    activity_look::pause_loop();
    require(!gtk_widget_get_visible(update) && !app.support().update_release(),
            "The Update! button stayed after the release was no longer newer");
    GtkWidget* autostart = app.supervisor().autostart_check();
    require(autostart && gtk_widget_get_visible(autostart) &&
                !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(autostart)),
            "The start-when-opened option is missing or on by default");
    // The choices flag is raised just for the two clicks and lowered after them, so the stages
    // that follow run with it off. Each click is checked by reading the saved value back, not the
    // button.
    selftest::seal(app).choices = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(autostart), TRUE);
    require(support_gui::saved_bool(app.desktop(), "Startup", "start-receivers", false),
            "Ticking start-when-opened did not save it");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(autostart), FALSE);
    require(!support_gui::saved_bool(app.desktop(), "Startup", "start-receivers", false),
            "Unticking start-when-opened did not save it");
    selftest::seal(app).choices = false;

    activity_look::graph_checks(app, session);
    activity_look::screen_checks(app);
    activity_look::burst_checks(app);
    // This returns its finding as text instead of throwing, so an empty string means the width was
    // fine and anything else becomes the failure message.
    const std::string width = activity_look::width_failure();
    if (!width.empty()) throw std::runtime_error(width);
}
