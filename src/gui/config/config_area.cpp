#include "gui/config/config_area.hpp"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "platform/product_folders.hpp"

namespace config_gui {
namespace {

void on_changed(GtkWidget*, gpointer data) {
    auto* area = static_cast<ConfigArea*>(data);
    if (area->applying || !area->changed) return;
    area->changed();
}

GtkWidget* row(GtkWidget* parent, const std::string& text, GtkWidget* control) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* name = label(text, "muted");
    gtk_widget_set_size_request(name, 138, -1);
    gtk_box_pack_start(GTK_BOX(box), name, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), control, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
    return box;
}

struct Applying {
    bool& flag;
    bool before;
    explicit Applying(bool& f) : flag(f), before(f) { flag = true; }
    ~Applying() { flag = before; }
};

}  // namespace

const std::vector<std::string>& receiver_keys() {
    static const std::vector<std::string> keys{
        "rf-notch", "mw-notch", "antenna", "sample-rate", "gain-reduction", "lna-state", "agc", "ppm", "usb-mode",
        "center-frequency", "audio-gain", "bandwidth", "api-library", "backend", "rx888-rate", "rx888-coverage",
        "rx888-attenuation", "rx888-gain", "rx888-bias-t", "rx888-reference", "rx888-firmware", "rx888-library",
        "rtl-gain", "direct-sampling", "rtl-bias-t", "remote-host", "remote-port", "remote-args", "remote-channel",
        "remote-format", "remote-endian", "remote-gain", "remote-bandwidth"};
    return keys;
}

void ConfigArea::connect(GtkWidget* control) {
    const char* signal = GTK_IS_TOGGLE_BUTTON(control) ? "toggled"
                         : GTK_IS_SPIN_BUTTON(control) ? "value-changed"
                                                       : "changed";
    g_signal_connect(control, signal, G_CALLBACK(on_changed), this);
}

GtkWidget* ConfigArea::text(GtkWidget* parent, const std::string& key, const std::string& name,
                            const std::string& help) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(entry), 2048);
    row(parent, name, entry);
    if (!help.empty()) {
        gtk_widget_set_tooltip_text(entry, help.c_str());
        gtk_box_pack_start(GTK_BOX(parent), label(help, "small"), FALSE, FALSE, 0);
    }
    widgets[key] = entry;
    connect(entry);
    return entry;
}

GtkWidget* ConfigArea::checkbox(GtkWidget* parent, const std::string& key, const std::string& name) {
    GtkWidget* check = gtk_check_button_new_with_label(name.c_str());
    gtk_box_pack_start(GTK_BOX(parent), check, FALSE, FALSE, 0);
    widgets[key] = check;
    connect(check);
    return check;
}

GtkWidget* ConfigArea::number(GtkWidget* parent, const std::string& key, const std::string& name, double min,
                              double max, double step, int digits) {
    GtkWidget* spin = gtk_spin_button_new_with_range(min, max, step);
    gtk_spin_button_set_digits(GTK_SPIN_BUTTON(spin), digits);
    row(parent, name, spin);
    widgets[key] = spin;
    connect(spin);
    return spin;
}

GtkWidget* ConfigArea::stacked_combo(GtkWidget* parent, const std::string& key, const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& rows) {
    GtkWidget* combo = gtk_combo_box_text_new();
    for (auto& [id, text] : rows) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), id.c_str(), text.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_box_pack_start(GTK_BOX(box), label(name, "muted"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), combo, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(parent), box, FALSE, FALSE, 0);
    widgets[key] = combo;
    connect(combo);
    return combo;
}

void ConfigArea::build_modes_page(GtkWidget* page) {
    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
    gtk_box_pack_start(GTK_BOX(page), columns, TRUE, TRUE, 0);

    GtkWidget* select = card(columns, "SELECT RECEIVERS");
    gtk_style_context_add_class(gtk_widget_get_style_context(select), "compact");
    gtk_widget_set_size_request(select, 260, -1);
    receiver_select_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(select), receiver_select_box, FALSE, FALSE, 0);
    receiver_warning = label("", "warning");
    gtk_label_set_max_width_chars(GTK_LABEL(receiver_warning), 80);
    gtk_widget_set_no_show_all(receiver_warning, TRUE);
    gtk_box_pack_start(GTK_BOX(select), receiver_warning, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(select),
                       label("Select each receiver explicitly. Automatic placement uses the fewest receivers.", "small"),
                       FALSE, FALSE, 0);
    GtkWidget* refresh_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    devices_label = label("", "small");
    refresh_button = gtk_button_new_with_label("Refresh receivers");
    gtk_box_pack_start(GTK_BOX(refresh_row), devices_label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(refresh_row), refresh_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(select), refresh_row, FALSE, FALSE, 0);
    stacked_combo(select, "mode", "Reception mode",
                  {{"decoder", "External Decoder"},
                   {"hybrid", "External Decoder + Audio"},
                   {"receivers", "Audio receivers"},
                   {"audio", "Virtual audio (legacy)"}});

    GtkWidget* reception = card(columns, "RECEPTION");
    gtk_style_context_add_class(gtk_widget_get_style_context(reception), "compact");
    gtk_widget_set_hexpand(reception, TRUE);
    reception_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(reception), reception_box, FALSE, FALSE, 0);
    plan_warning = label("", "warning");
    gtk_label_set_max_width_chars(GTK_LABEL(plan_warning), 90);
    gtk_widget_set_no_show_all(plan_warning, TRUE);
    fix_button = gtk_button_new_with_label("");
    gtk_widget_set_halign(fix_button, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(fix_button, TRUE);
    reception_warning = label("", "warning");
    gtk_label_set_max_width_chars(GTK_LABEL(reception_warning), 90);
    gtk_widget_set_no_show_all(reception_warning, TRUE);
    second_fix_button = gtk_button_new_with_label("");
    gtk_widget_set_halign(second_fix_button, GTK_ALIGN_START);
    gtk_widget_set_no_show_all(second_fix_button, TRUE);
    GtkWidget* fixes = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    for (GtkWidget* w : {plan_warning, fix_button, reception_warning, second_fix_button})
        gtk_box_pack_start(GTK_BOX(fixes), w, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(reception), fixes, FALSE, FALSE, 0);
    plan_preview = label("", "small");
    gtk_label_set_selectable(GTK_LABEL(plan_preview), TRUE);
    gtk_box_pack_end(GTK_BOX(reception), plan_preview, FALSE, FALSE, 0);
}

void ConfigArea::build_sdr_page(GtkWidget* page) {
    receiver_flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(receiver_flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(receiver_flow), 3);
    gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(receiver_flow), 1);
    gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(receiver_flow), TRUE);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(receiver_flow), 12);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(receiver_flow), 12);
    gtk_widget_set_valign(receiver_flow, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(page), receiver_flow, FALSE, FALSE, 0);
    build_defaults_card(page);
}

GtkWidget* ConfigArea::build_settings_page(GtkWidget* page) {
    GtkWidget* flow = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(flow), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(flow), 3);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(flow), 14);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(flow), 14);
    gtk_widget_set_valign(flow, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(page), flow, FALSE, FALSE, 0);
    GtkWidget* column[3];
    for (auto& c : column) {
        c = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
        gtk_widget_set_valign(c, GTK_ALIGN_START);
        gtk_widget_set_size_request(c, 500, -1);
        gtk_container_add(GTK_CONTAINER(flow), c);
        GtkWidget* child = gtk_widget_get_parent(c);
        gtk_widget_set_can_focus(child, FALSE);
    }
    GtkWidget* station = card(column[0], "STATION & SPOTTING");
    text(station, "callsign", "Callsign", "");
    text(station, "grid", "Maidenhead grid", "");
    checkbox(station, "pskreporter", "Send spots to PSK Reporter");
    GtkWidget* wsprnet = checkbox(station, "wsprnet", "Send WSPR spots to WSPRnet");
    gtk_widget_set_tooltip_text(wsprnet, "Optional live WSPRnet uploads; independent of PSK Reporter uploads, which "
                                         "also include WSPR.");
    station_note = label("", "small");
    gtk_box_pack_start(GTK_BOX(station), station_note, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(station),
                       label("Reporting uses your receiving station identity. Changes take effect when you start "
                             "reception again.",
                             "small"),
                       FALSE, FALSE, 0);
    GtkWidget* files = card(column[0], "OUTPUT FILES");
    text(files, "all-txt", "ALL.TXT", "Decoder spots append in WSJT-X format. Existing files are preserved.");
    GtkWidget* decoders = card(column[1], "DECODER OPTIONS");
    text(decoders, "decoder", "FT8/FT4 decoder program",
         "Path to the FT8/FT4 decoder; default pallidor (decodes on the GPU) when it is installed, else jt9 from "
         "WSJT-X. Set it to jt9 to force CPU decoding.");
    text(decoders, "js8-decoder", "JS8 decoder program", "Path to the separately built tovrek program; default tovrek on PATH.");
    text(decoders, "wspr-decoder", "WSPR decoder program",
         "Path to wsprd from the installed WSJT-X package; default wsprd on PATH.");
    number(decoders, "decode-depth", "Decode depth", 1, 3, 1, 0);
    number(decoders, "decoder-timeout", "Job timeout (seconds)", 0.1, 60, 0.5, 1);
    return column[2];
}

std::string ConfigArea::get(const std::string& key) const {
    GtkWidget* control = widgets.at(key);
    if (GTK_IS_COMBO_BOX(control)) return combo_value(control);
    if (GTK_IS_TOGGLE_BUTTON(control)) return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(control)) ? "true" : "false";
    if (GTK_IS_SPIN_BUTTON(control)) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out << gtk_spin_button_get_value(GTK_SPIN_BUTTON(control));
        return out.str();
    }
    return gtk_entry_get_text(GTK_ENTRY(control));
}

void ConfigArea::set(const std::string& key, const std::string& value) {
    GtkWidget* control = widgets.at(key);
    if (GTK_IS_COMBO_BOX(control)) {
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(control), value.c_str());
    } else if (GTK_IS_TOGGLE_BUTTON(control)) {
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), value == "true" || value == "on");
    } else if (GTK_IS_SPIN_BUTTON(control)) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(control), value.empty() ? 0.0 : std::stod(value));
    } else {
        gtk_entry_set_text(GTK_ENTRY(control), value.c_str());
    }
}

bool ConfigArea::decoder() const {
    std::string mode = get("mode");
    return mode == "decoder" || mode == "hybrid";
}

launcher::Values ConfigArea::settings() const {
    launcher::Values map = consumer_values;
    for (auto& [key, control] : widgets) {
        std::string value = get(key);
        map.erase(key);
        if (!value.empty()) map[key] = value;
    }
    for (const char* key : {"callsign", "grid"}) {
        auto it = map.find(key);
        if (it == map.end()) continue;
        std::string v = it->second;
        v.erase(0, v.find_first_not_of(" \t\r\n"));
        v.erase(v.find_last_not_of(" \t\r\n") + 1);
        v = launcher::upper(v);
        if (v.empty())
            map.erase(it);
        else
            it->second = v;
    }
    for (const char* key : {"all-txt", "api-library"}) {
        auto it = map.find(key);
        if (it != map.end() && !it->second.empty())
            it->second = std::filesystem::absolute(it->second).lexically_normal().string();
    }
    return launcher::for_mode(map, decoder());
}

launcher::SessionProfile ConfigArea::session() const {
    launcher::SessionProfile s;
    s.values = settings();
    s.values.erase("serial");
    if (s.values["mode"] != "audio" && !s.values.count("audio-control"))
        s.values["audio-control"] = launcher::control_socket_path("service-{serial}.sock");
    for (auto& key : receiver_keys()) s.values.erase(key);
    for (auto& [key, value] : default_values())
        if (!value.empty()) s.values[key] = value;
    if (auto it = consumer_values.find("api-library"); it != consumer_values.end())
        s.values["api-library"] = it->second;
    // The table's bands and modes are decoder settings: a mode without decoders plans none.
    if (write_table && decoder()) write_table(s.values);
    s.receivers = receivers;
    s.assignments = band_assignments;
    for (auto& r : s.receivers) {
        if (auto it = receiver_ticks.find(r.serial); it != receiver_ticks.end())
            r.enabled = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(it->second));
        // Empty values stay: an Automatic card value must not take the shared default.
        for (auto& [key, value] : card_values(r.serial)) r.values[key] = value;
    }
    return s;
}

void ConfigArea::apply(const launcher::Values& values, bool strip) {
    launcher::Values work = values;
    if (strip) {
        std::erase_if(work, [](auto& kv) { return kv.first.starts_with("audio.") || kv.first.starts_with("analysis."); });
        auto mode = work.find("mode");
        if (mode != work.end() && mode->second != "audio") {
            mode->second = "decoder";
            work["bands"] = "20";
            work["modes"] = "FT8";
            work.erase("frequencies");
            work.erase("center-frequency");
            work.erase("decoders");
            work["pskreporter"] = "false";
            work["wsprnet"] = "false";
        }
    }
    launcher::validate(work);
    Applying guard(applying);
    consumer_values = values;
    for (auto& [key, control] : widgets) {
        if (GTK_IS_COMBO_BOX(control))
            gtk_combo_box_set_active(GTK_COMBO_BOX(control), 0);
        else if (GTK_IS_TOGGLE_BUTTON(control))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), FALSE);
        else if (GTK_IS_ENTRY(control) && !GTK_IS_SPIN_BUTTON(control))
            gtk_entry_set_text(GTK_ENTRY(control), "");
    }
    auto given = [&](const char* key) -> std::string {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    std::string mode = given("mode");
    set("mode", mode == "decoder" || mode == "hybrid" ? mode : "audio");
    set("all-txt", values.count("all-txt") ? given("all-txt") : launcher::state_path(platform::decode_log_name));
    if (values.count("decoder")) {
        set("decoder", given("decoder"));
    } else {
        gchar* pallidor = g_find_program_in_path("pallidor");
        set("decoder", pallidor ? pallidor : "jt9");
        g_free(pallidor);
    }
    for (auto& [key, value] : values)
        if (widgets.count(key) && key != "mode" && key != "all-txt" && key != "decoder") set(key, value);
    launcher::Values defaults{{"sample-rate", ""}, {"antenna", ""},   {"usb-mode", ""},
                              {"bandwidth", ""},   {"center-frequency", ""},   {"rf-notch", "off"}, {"mw-notch", "off"}};
    for (const char* key : {"audio-gain", "ppm", "gain-reduction", "lna-state", "agc"})
        defaults[key] = launcher::defaults().at(key);
    for (auto& [key, value] : values)
        if (default_widgets.count(key)) defaults[key] = value;
    set_defaults(defaults);
    if (!values.count("decode-depth")) set("decode-depth", "3");
    if (!values.count("decoder-timeout")) set("decoder-timeout", "30");
}

void ConfigArea::apply_session(const launcher::SessionProfile& profile) {
    launcher::Values copy = profile.values;
    for (const char* key : {"bands", "frequencies"}) {
        auto it = copy.find(key);
        if (it != copy.end()) it->second = it->second.substr(0, it->second.find(','));
    }
    copy.erase("center-frequency");
    copy.erase("decoders");
    std::string mode = copy.count("mode") ? copy["mode"] : "decoder";
    std::erase_if(copy, [](auto& kv) { return kv.first.starts_with("audio."); });
    if (mode == "receivers") {
        copy["mode"] = "decoder";
        copy["bands"] = "20";
        copy.erase("frequencies");
        copy["pskreporter"] = "false";
    }
    Applying guard(applying);
    apply(copy, true);
    set("mode", mode);
    set_defaults({{"center-frequency", profile.values.count("center-frequency") ? profile.values.at("center-frequency") : ""}});
    consumer_values = profile.values;
    receivers = profile.receivers;
    band_assignments = profile.assignments;
}

}  // namespace config_gui
