#pragma once
// The Modes / Frequencies table without widgets: which mode is ticked on which band, which
// bands are covered, which weather-fax frequencies are received and which receivers a band
// is pinned to. The window draws these states and turns clicks into the setters below.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/modes.hpp"

namespace modes {

using Profile = std::map<std::string, std::string>;

// One weather-fax frequency of the built-in known windows.
struct FaxFrequency {
    std::string id;       // known-channel id
    std::string station;  // title before its last blank
    std::string text;     // kHz text after it, "7880.0"
    double dial = 0;      // Hz
    std::string description;
};

// A summary box: ticked when every box it stands for is, inconsistent when only some are.
struct Summary {
    bool ticked = false;
    bool inconsistent = false;
    bool operator==(const Summary&) const = default;
};

// A frequency in kHz: no decimal for a whole number of kHz, one otherwise.
std::string kilohertz(double hz);

// mode key -> band id -> tooltip lines of the known windows (and the RTTY scan) there.
std::map<std::string, std::map<std::string, std::string>> known_coverage();

class TableModel {
  public:
    TableModel();

    static const std::vector<std::string>& spot_rows();
    static const std::vector<std::pair<std::string, std::string>>& known_rows();
    static const std::vector<std::string>& columns();
    static int column_of(const std::string& band);
    static std::vector<std::string> split(const std::string& text, char separator);
    static std::vector<std::string> split_csv(const std::string& text);

    // Profile round trip. `defaults` are the decoder modes validated from the same profile.
    void read(const Profile& profile, const std::vector<DigitalMode>& defaults);
    void write(Profile& profile, bool frequency_list) const;

    // Cells: a row and band pair exists only where the band offers the mode.
    bool has_cell(const std::string& row, const std::string& band) const;
    bool cell_on(const std::string& row, const std::string& band) const;
    void set_cell(const std::string& row, const std::string& band, bool on);
    // The cell's tooltip: "FT8 dial 14074 kHz" for spot rows, the coverage text for known rows.
    std::string cell_text(const std::string& row, const std::string& band) const;
    bool covered(const std::string& band) const;
    void set_covered(const std::string& band, bool on);
    std::vector<std::string> bands_with(const std::string& row) const;
    bool row_any(const std::string& row) const;

    // What the summary boxes do when clicked.
    void set_row(const std::string& row, bool on);      // cells on covered bands
    void set_column(const std::string& band, bool on);  // every cell of the band
    void set_every(bool on);                            // every cell of every covered band
    Summary row_summary(const std::string& row) const;
    Summary column_summary(const std::string& band) const;
    Summary every_summary() const;

    // Weather fax.
    const std::vector<FaxFrequency>& fax() const { return fax_; }
    const std::vector<std::string>& stations() const { return stations_; }
    bool fax_on(const std::string& id) const;
    void set_fax(const std::string& id, bool on);
    void set_station(const std::string& station, bool on);
    void set_all_fax(bool on);
    Summary station_summary(const std::string& station) const;
    Summary fax_summary() const;
    std::string fax_label() const;  // "Weather fax: 51 of 54 frequencies ticked"

    // Receivers and pins.
    std::vector<std::pair<std::string, std::string>> receivers;  // key, label
    std::string assignment(const std::string& band) const;
    void assign(const std::string& band, const std::string& keys);
    std::string choices(const std::string& band) const;
    std::string choice_label(const std::string& band) const;
    std::string choice_tooltip(const std::string& band) const;

  private:
    std::map<std::string, std::map<std::string, bool>> cells_;  // row -> band -> ticked
    std::map<std::string, std::map<std::string, std::string>> texts_;
    std::map<std::string, bool> covered_;
    std::vector<FaxFrequency> fax_;
    std::vector<std::string> stations_;
    std::map<std::string, bool> fax_on_;
    std::map<std::string, std::string> assignments_;
};

}  // namespace modes
