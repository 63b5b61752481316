// The table's box states and their round trip through the profile keys the engines read.
#include "gui/modes_model/table.hpp"

#include <algorithm>
#include <set>

#include "engine/core/band_presets.hpp"
#include "engine/core/known_channels.hpp"

namespace modes {
namespace {

// The order here is the order in which write() lists the names under "modes".
const DigitalMode all_digital[] = {
    DigitalMode::FT8,       DigitalMode::FT4,      DigitalMode::JS8, DigitalMode::JS8_FAST,
    DigitalMode::JS8_TURBO, DigitalMode::JS8_SLOW, DigitalMode::WSPR};

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A spot row is ticked by its own name, the JS8 row by any JS8 speed.
bool spot_ticked(const std::string& row, const std::vector<std::string>& names) {
    if (contains(names, row)) return true;
    if (row != "JS8") return false;
    // rfind with position 0 tests the start of the name, so "JS8-SLOW" alone is enough to tick the
    // JS8 row.
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.rfind("JS8", 0) == 0; });
}

// 0 means the preset has no dial for that mode, and the constructor then makes no cell.
double spot_dial(const BandPreset& preset, const std::string& row) {
    if (row == "FT8") return preset.ft8;
    if (row == "FT4") return preset.ft4;
    if (row == "JS8") return preset.js8;
    if (row == "WSPR") return preset.wspr;
    return 0;
}

// The first flag means all on, the second means some but not all. 3 of 3 sets the first, 1 of 3
// the second, and 0 of 3 or an empty group neither.
Summary summary(std::size_t n, std::size_t k) {
    return {n > 0 && k == n, k > 0 && k < n};
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += separator;
        text += item;
    }
    return text;
}

// "band:a+b" items of a per-band key, band normalised, modes cased by `fold`.
template <typename Fold>
std::vector<std::pair<std::string, std::vector<std::string>>> per_band(const std::string& value,
                                                                       Fold fold) {
    // "20:ft8+ft4,40:" gives two names for 20 and an empty list for 40. The empty list is kept on
    // purpose: it says that the band has nothing ticked. An item without a colon is ignored.
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    for (const auto& item : TableModel::split(value, ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        std::vector<std::string> names;
        for (auto& name : TableModel::split(item.substr(colon + 1), '+'))
            names.push_back(fold(name));
        result.emplace_back(band_id(item.substr(0, colon)), std::move(names));
    }
    return result;
}

}  // namespace

const std::vector<std::string>& TableModel::spot_rows() {
    static const std::vector<std::string> rows{"FT8", "FT4", "JS8", "WSPR"};
    return rows;
}

// Weather fax has no row here, as it is ticked by frequency; write() adds "wefax" from the fax
// list.
const std::vector<std::pair<std::string, std::string>>& TableModel::known_rows() {
    static const std::vector<std::pair<std::string, std::string>> rows{
        {"cw", "CW"},     {"psk31", "PSK31"},   {"rtty", "RTTY"}, {"olivia", "Olivia"},
        {"vorq", "VORQ"}, {"msk144", "MSK144"}, {"sstv", "SSTV"}};
    return rows;
}

// Built once on first use, so column numbers stay the same for the whole run.
const std::vector<std::string>& TableModel::columns() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list;
        for (const auto& preset : band_presets()) list.push_back(preset.id);
        return list;
    }();
    return ids;
}

// Returns -2 for an unknown band because -1 already means the All bands column in BarDrag.
int TableModel::column_of(const std::string& band) {
    const auto& ids = columns();
    auto at = std::find(ids.begin(), ids.end(), band);
    return at == ids.end() ? -2 : static_cast<int>(at - ids.begin());
}

// Removes spaces everywhere, also inside a piece, and drops empty pieces: " ft8 ,, ft 4" gives
// "ft8" and "ft4".
std::vector<std::string> TableModel::split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string piece;
    auto flush = [&] {
        piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
        if (!piece.empty()) pieces.push_back(piece);
        piece.clear();
    };
    for (char c : text) {
        if (c == separator)
            flush();
        else
            piece += c;
    }
    // The last piece has no separator after it and would be lost without this.
    flush();
    return pieces;
}

// Unlike split(), this keeps spaces, so receiver keys come back exactly as stored. Empty pieces
// are dropped: "a,,b" gives "a" and "b".
std::vector<std::string> TableModel::split_csv(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

// Decides which cells exist: a cell is made only where there is a dial or a coverage text, and the
// other methods treat a missing entry as a box that isn't there. All boxes start unticked until
// read() fills them.
TableModel::TableModel() {
    for (const auto& preset : band_presets()) {
        covered_[preset.id] = false;
        for (const auto& row : spot_rows()) {
            double dial = spot_dial(preset, row);
            if (dial == 0) continue;
            cells_[row][preset.id] = false;
            texts_[row][preset.id] = row + " dial " + kilohertz(dial) + " kHz";
        }
    }
    // A known mode gets a cell on a band only if some window or the RTTY scan covers it there, and
    // that text becomes the cell's text.
    auto coverage = known_coverage();
    for (const auto& [key, label] : known_rows())
        for (const auto& band : columns()) {
            auto mode = coverage.find(key);
            if (mode == coverage.end()) continue;
            auto text = mode->second.find(band);
            if (text == mode->second.end()) continue;
            cells_[key][band] = false;
            texts_[key][band] = text->second;
        }
    for (const auto& row : sig::known_channels()) {
        if (!sig::known_fax_window(sig::analysis_channel(row))) continue;
        std::string title = row.title;
        // The title is split at its last blank, so a station name may contain blanks itself.
        // Without a blank the whole title is the station and the second part is empty.
        auto blank = title.rfind(' ');
        FaxFrequency fax{row.id, title.substr(0, blank),
                         blank == std::string::npos ? "" : title.substr(blank + 1), row.dial,
                         row.description};
        if (!contains(stations_, fax.station)) stations_.push_back(fax.station);
        // Has to come before the move below, which leaves fax.id unspecified.
        fax_on_[fax.id] = false;
        fax_.push_back(std::move(fax));
    }
    // Station order first, then dial order inside each station.
    std::stable_sort(fax_.begin(), fax_.end(), [&](const FaxFrequency& a, const FaxFrequency& b) {
        // Both iterators point into stations_, so comparing them compares the stations' order of
        // first appearance.
        auto ra = std::find(stations_.begin(), stations_.end(), a.station);
        auto rb = std::find(stations_.begin(), stations_.end(), b.station);
        return ra != rb ? ra < rb : a.dial < b.dial;
    });
}

bool TableModel::has_cell(const std::string& row, const std::string& band) const {
    auto r = cells_.find(row);
    return r != cells_.end() && r->second.count(band) > 0;
}

// A missing cell reads as off, so callers need has_cell() only when they must tell "off" from "no
// box".
bool TableModel::cell_on(const std::string& row, const std::string& band) const {
    auto r = cells_.find(row);
    if (r == cells_.end()) return false;
    auto b = r->second.find(band);
    return b != r->second.end() && b->second;
}

void TableModel::set_cell(const std::string& row, const std::string& band, bool on) {
    // Without this test, operator[] would create a box where the table has none.
    if (has_cell(row, band)) cells_[row][band] = on;
}

std::string TableModel::cell_text(const std::string& row, const std::string& band) const {
    auto r = texts_.find(row);
    if (r == texts_.end()) return {};
    auto b = r->second.find(band);
    return b == r->second.end() ? std::string() : b->second;
}

bool TableModel::covered(const std::string& band) const {
    auto b = covered_.find(band);
    return b != covered_.end() && b->second;
}

void TableModel::set_covered(const std::string& band, bool on) {
    auto b = covered_.find(band);
    if (b != covered_.end()) b->second = on;
}

// A ticked cell counts only while its band is ticked too; a cell under an unticked band keeps its
// state but isn't listed. The result is in column order.
std::vector<std::string> TableModel::bands_with(const std::string& row) const {
    std::vector<std::string> bands;
    for (const auto& band : columns())
        if (covered(band) && cell_on(row, band)) bands.push_back(band);
    return bands;
}

bool TableModel::row_any(const std::string& row) const {
    return !bands_with(row).empty();
}

// Leaves the cells of unticked bands as they are, so they come back unchanged when the band is
// ticked again.
void TableModel::set_row(const std::string& row, bool on) {
    auto r = cells_.find(row);
    if (r == cells_.end()) return;
    for (auto& [band, ticked] : r->second)
        if (covered(band)) ticked = on;
}

// Unlike set_row() and set_every(), this doesn't ask whether the band is ticked.
void TableModel::set_column(const std::string& band, bool on) {
    for (auto& [row, bands] : cells_) {
        auto b = bands.find(band);
        if (b != bands.end()) b->second = on;
    }
}

void TableModel::set_every(bool on) {
    for (auto& [row, bands] : cells_)
        for (auto& [band, ticked] : bands)
            if (covered(band)) ticked = on;
}

// Counts the same cells that set_row() changes. With no ticked band among them both flags are off.
Summary TableModel::row_summary(const std::string& row) const {
    std::size_t n = 0, k = 0;
    auto r = cells_.find(row);
    if (r != cells_.end())
        for (const auto& [band, ticked] : r->second)
            if (covered(band)) {
                ++n;
                k += ticked;
            }
    return summary(n, k);
}

// Counts cells whether or not the band is ticked, matching set_column().
Summary TableModel::column_summary(const std::string& band) const {
    std::size_t n = 0, k = 0;
    for (const auto& [row, bands] : cells_) {
        auto b = bands.find(band);
        if (b == bands.end()) continue;
        ++n;
        k += b->second;
    }
    return summary(n, k);
}

Summary TableModel::every_summary() const {
    std::size_t n = 0, k = 0;
    for (const auto& [row, bands] : cells_)
        for (const auto& [band, ticked] : bands)
            if (covered(band)) {
                ++n;
                k += ticked;
            }
    return summary(n, k);
}

bool TableModel::fax_on(const std::string& id) const {
    auto f = fax_on_.find(id);
    return f != fax_on_.end() && f->second;
}

// An unknown id is ignored, so fax_on_ keeps just the ids found by the constructor.
void TableModel::set_fax(const std::string& id, bool on) {
    auto f = fax_on_.find(id);
    if (f != fax_on_.end()) f->second = on;
}

void TableModel::set_station(const std::string& station, bool on) {
    for (const auto& fax : fax_)
        if (fax.station == station) fax_on_[fax.id] = on;
}

void TableModel::set_all_fax(bool on) {
    for (auto& [id, ticked] : fax_on_) ticked = on;
}

Summary TableModel::station_summary(const std::string& station) const {
    std::size_t n = 0, k = 0;
    for (const auto& fax : fax_)
        if (fax.station == station) {
            ++n;
            k += fax_on(fax.id);
        }
    return summary(n, k);
}

Summary TableModel::fax_summary() const {
    std::size_t k = 0;
    for (const auto& fax : fax_) k += fax_on(fax.id);
    return summary(fax_.size(), k);
}

std::string TableModel::fax_label() const {
    std::size_t k = 0;
    for (const auto& fax : fax_) k += fax_on(fax.id);
    return "Weather fax: " + std::to_string(k) + " of " + std::to_string(fax_.size()) +
           " frequencies ticked";
}

// Works in layers, and the order matters: the general mode list first sets each cell of a row,
// then the per-band keys replace it for the bands they name. Every box is set again, so nothing
// remains from an earlier profile; the receiver assignments are not touched.
void TableModel::read(const Profile& profile, const std::vector<DigitalMode>& defaults) {
    auto value = [&](const char* key) -> const std::string* {
        auto at = profile.find(key);
        return at == profile.end() ? nullptr : &at->second;
    };

    std::vector<std::string> names;
    if (const auto* modes = value("modes")) {
        // Names are put in capitals because the row names and spot_ticked() compare exactly.
        for (auto& item : split(*modes, ',')) names.push_back(upper(item));
    } else {
        for (DigitalMode mode : defaults) names.push_back(digital_mode_name(mode));
    }
    for (const auto& row : spot_rows())
        for (auto& [band, ticked] : cells_[row]) ticked = spot_ticked(row, names);
    // A listed band is replaced, not added to: with modes "FT8,FT4" and band-modes "20:FT4", band
    // 20 has only FT4 ticked. "20:" unticks all its spot rows.
    if (const auto* band_modes = value("band-modes"))
        for (const auto& [band, list] : per_band(*band_modes, upper))
            for (const auto& row : spot_rows())
                if (has_cell(row, band)) cells_[row][band] = spot_ticked(row, list);

    for (auto& [band, on] : covered_) on = false;
    const auto* bands = value("bands");
    // A missing "bands" key means band 20, while a key that is present but empty means no band at
    // all.
    for (const auto& item : split(bands ? *bands : std::string("20"), ','))
        set_covered(band_id(item), true);

    const auto* switch_value = value("known-channels");
    // A missing switch counts as on; a switch that is there has to be exactly "true".
    bool known_on = !switch_value || *switch_value == "true";
    const auto* known_modes = value("known-modes");
    std::string known = known_modes ? lower(*known_modes) : "all";
    std::vector<std::string> set;
    // A missing "known-modes" key has become "all" above. With "none" the set stays empty.
    if (known == "all")
        set = sig::known_mode_names();
    else if (known != "none")
        set = split(known, ',');
    for (const auto& [key, label] : known_rows())
        for (auto& [band, ticked] : cells_[key]) ticked = known_on && contains(set, key);
    // Read only while the switch is on, so a stored per-band list can't turn a mode back on.
    if (const auto* known_band = value("known-band-modes"); known_on && known_band)
        for (const auto& [band, list] : per_band(*known_band, lower))
            for (const auto& [key, label] : known_rows())
                if (has_cell(key, band)) cells_[key][band] = contains(list, key);

    // An explicit list decides alone, even with the known-channel switch off. The word "none",
    // written for an empty list, simply matches no station id. Without the key all fax frequencies
    // follow "wefax" in the known modes.
    if (const auto* fax_value = value("fax-channels")) {
        auto ids = split(*fax_value, ',');
        for (auto& [id, ticked] : fax_on_) ticked = contains(ids, id);
    } else {
        bool on = known_on && contains(set, "wefax");
        for (auto& [id, ticked] : fax_on_) ticked = on;
    }
}

// The inverse of read(). With frequency_list set, the four band and mode keys are removed and not
// written again; only the known-mode and fax keys are.
void TableModel::write(Profile& profile, bool frequency_list) const {
    for (const char* key : {"bands", "modes", "band-modes", "known-band-modes"}) profile.erase(key);
    std::vector<std::string> bands, band_modes, known_band_modes;
    std::set<std::string> written, known;
    // The ticked spot modes of a band, the JS8 row as its four speeds.
    auto spot_list = [this](const std::string& band) {
        std::vector<std::string> spots;
        for (const auto& row : spot_rows()) {
            if (!cell_on(row, band)) continue;
            if (row == "JS8")
                for (const char* js8 : {"JS8", "JS8-FAST", "JS8-TURBO", "JS8-SLOW"})
                    spots.push_back(js8);
            else
                spots.push_back(row);
        }
        return spots;
    };
    for (const auto& band : columns()) {
        // In this case the ticks on the bands themselves don't matter: a mode is known if any of
        // its cells is on.
        if (frequency_list) {
            for (const auto& [key, label] : known_rows())
                if (cell_on(key, band)) known.insert(key);
            continue;
        }
        if (!covered(band)) continue;
        bands.push_back(band);
        std::vector<std::string> spots = spot_list(band);
        written.insert(spots.begin(), spots.end());
        // A ticked band with no spot mode is written as "20:". Leaving it out would let read()
        // tick its boxes again from "modes".
        band_modes.push_back(band + ":" + join(spots, "+"));
        std::vector<std::string> keys;
        for (const auto& [key, label] : known_rows())
            if (cell_on(key, band)) keys.push_back(key);
        known.insert(keys.begin(), keys.end());
        known_band_modes.push_back(band + ":" + join(keys, "+"));
    }
    if (!frequency_list) {
        std::vector<std::string> modes;
        // "modes" is the union over the ticked bands. Bands that use less of it rely on their
        // "band-modes" item to narrow it.
        for (DigitalMode mode : all_digital)
            if (written.count(digital_mode_name(mode))) modes.push_back(digital_mode_name(mode));
        // An unticked band whose boxes differ from what reading "modes" gives them keeps
        // them in "band-modes" too, so that a restart shows them as they were left.
        for (const auto& band : columns()) {
            if (covered(band)) continue;
            bool differs = false;
            for (const auto& row : spot_rows())
                if (has_cell(row, band) && cell_on(row, band) != spot_ticked(row, modes))
                    differs = true;
            // If "modes" is "FT8" and band 40 is unticked with its FT8 box off, this writes "40:".
            // Without it, the box would be ticked after the next read().
            if (differs) band_modes.push_back(band + ":" + join(spot_list(band), "+"));
        }
        profile["bands"] = join(bands, ",");
        profile["band-modes"] = join(band_modes, ",");
        profile["known-band-modes"] = join(known_band_modes, ",");
        profile["modes"] = join(modes, ",");
    }

    std::vector<std::string> fax_list;
    // Walks the channel list instead of fax_, so the ids are saved in that order and not in the
    // station order used for display.
    for (const auto& row : sig::known_channels())
        if (fax_on(row.id)) fax_list.push_back(row.id);
    if (!fax_list.empty()) known.insert("wefax");

    // Tested before the loop below adds modes the table can't show; afterwards the set could hold
    // entries although nothing is ticked.
    if (known.empty()) {
        profile["known-channels"] = "false";
    } else {
        // A mode the table cannot show is never switched off by it.
        for (const auto& [key, label] : known_rows()) {
            bool shown = false;
            for (const auto& band : columns())
                if (has_cell(key, band) && (frequency_list || covered(band))) shown = true;
            if (!shown) known.insert(key);
        }
        profile["known-channels"] = "true";
    }
    const auto& names = sig::known_mode_names();
    // The key is dropped when all modes are on, since read() takes a missing key as "all". It is
    // also dropped when none is on, where "known-channels" is already "false".
    if (known.empty() || known.size() == names.size()) {
        profile.erase("known-modes");
    } else {
        std::vector<std::string> listed;
        for (const auto& name : names)
            if (known.count(name)) listed.push_back(name);
        profile["known-modes"] = join(listed, ",");
    }
    // "none" is spelled out because a missing key would make read() tick the fax boxes from the
    // known modes instead.
    profile["fax-channels"] = fax_list.empty() ? "none" : join(fax_list, ",");
}

// An empty string means automatic placement, whether the band was never assigned or its list was
// emptied.
std::string TableModel::assignment(const std::string& band) const {
    auto at = assignments_.find(band);
    return at == assignments_.end() ? std::string() : at->second;
}

void TableModel::assign(const std::string& band, const std::string& keys) {
    // Bands without a column are ignored, so no assignment is stored that the table couldn't show.
    if (column_of(band) >= 0) assignments_[band] = keys;
}

// Builds one bracketed entry per choice, such as "[Automatic][1 · Name]". A pinned key that isn't
// among the receivers is added at the end as missing, so that the assignment stays visible.
std::string TableModel::choices(const std::string& band) const {
    std::string text = "[Automatic]";
    for (std::size_t n = 0; n < receivers.size(); ++n)
        text += "[" + std::to_string(n + 1) + " \u00b7 " + receivers[n].second + "]";
    for (const auto& key : split_csv(assignment(band))) {
        bool listed = std::any_of(receivers.begin(), receivers.end(),
                                  [&](const auto& r) { return r.first == key; });
        if (!listed) text += "[" + key + " \u00b7 missing]";
    }
    return text;
}

// Shows positions in the receiver list, counted from 1: keys of the first and third receiver give
// "1,3", and a key that isn't listed shows as "?".
std::string TableModel::choice_label(const std::string& band) const {
    auto keys = split_csv(assignment(band));
    if (keys.empty()) return "Auto";
    std::vector<std::string> numbers;
    for (const auto& key : keys) {
        auto at = std::find_if(receivers.begin(), receivers.end(),
                               [&](const auto& r) { return r.first == key; });
        numbers.push_back(at == receivers.end() ? "?" : std::to_string(at - receivers.begin() + 1));
    }
    return join(numbers, ",");
}

std::string TableModel::choice_tooltip(const std::string& band) const {
    auto keys = split_csv(assignment(band));
    std::string label = band_label(band);
    if (keys.empty())
        return label +
               ": automatic placement uses the fewest ticked receivers. Tick one or more to decode "
               "the band on each.";
    std::vector<std::string> names;
    for (const auto& key : keys) {
        auto at = std::find_if(receivers.begin(), receivers.end(),
                               [&](const auto& r) { return r.first == key; });
        // A receiver that isn't listed has no name to show, so its key is used with a note.
        names.push_back(at == receivers.end() ? key + " (not listed)" : at->second);
    }
    // One receiver is an assignment, while several decode the same band side by side, so the
    // wording and the ending both change.
    bool one = keys.size() == 1;
    return label + (one ? " is assigned to " : " is decoded on ") + join(names, ", ") +
           (one ? "." : " (overlap: their spots are reported as a union).");
}

}  // namespace modes
