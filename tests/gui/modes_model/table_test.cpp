// The Modes / Frequencies table model: box states from profiles, profiles from box states,
// summary boxes and receiver pins, against the built-in band presets and known windows.
#include <gtest/gtest.h>

#include <optional>

#include "gui/modes_model/table.hpp"

namespace {

using modes::Profile;
using modes::Summary;
using modes::TableModel;

// The modes read() falls back on when a profile has no "modes" key. A key that is present but
// empty is different: it ticks no spot mode.
const std::vector<DigitalMode> ft8{DigitalMode::FT8};

std::size_t ticked_fax(const TableModel& table) {
    std::size_t n = 0;
    for (const auto& fax : table.fax()) n += table.fax_on(fax.id);
    return n;
}

// Ticks and covered bands are separate states. With an empty profile FT8 is ticked on every band
// that has such a cell, although only 20 m is covered.
TEST(ModeTableRead, NoKeysTicksDefaultModesEverywhereCoversOnly20AndEveryKnownCellAndFax) {
    TableModel table;
    table.read({}, ft8);
    std::size_t spot_cells = 0;
    for (const auto& band : TableModel::columns()) {
        EXPECT_EQ(table.covered(band), band == "20") << band;
        for (const auto& row : TableModel::spot_rows()) {
            spot_cells += table.has_cell(row, band);
            EXPECT_EQ(table.cell_on(row, band), row == "FT8" && table.has_cell(row, band)) << row << band;
        }
        for (const auto& [key, label] : TableModel::known_rows())
            EXPECT_EQ(table.cell_on(key, band), table.has_cell(key, band)) << key << band;
    }
    EXPECT_EQ(spot_cells, 47u);
    EXPECT_FALSE(table.has_cell("FT4", "160"));
    EXPECT_FALSE(table.has_cell("JS8", "60"));
    EXPECT_FALSE(table.has_cell("WSPR", "60"));
    EXPECT_FALSE(table.has_cell("JS8", "70cm"));
    EXPECT_EQ(table.fax().size(), 54u);
    EXPECT_EQ(table.stations().size(), 16u);
    EXPECT_EQ(ticked_fax(table), 54u);
    EXPECT_EQ(table.fax_label(), "Weather fax: 54 of 54 frequencies ticked");
    // Only covered bands are reported, so the FT8 ticks on the other bands do not show here.
    EXPECT_EQ(table.bands_with("FT8"), std::vector<std::string>{"20"});
    EXPECT_FALSE(table.row_any("FT4"));
}

// A station name can contain a blank itself, so the frequency is what follows the last one: "DWD
// Pinneberg" and "3855.0".
TEST(ModeTableFax, StationsInTableOrderFrequenciesByDialAndTitlesSplitAtTheLastBlank) {
    TableModel table;
    EXPECT_EQ(table.stations().front(), "NMG New Orleans");
    std::vector<std::string> dwd;
    for (const auto& fax : table.fax())
        if (fax.station == "DWD Pinneberg") dwd.push_back(fax.text);
    EXPECT_EQ(dwd, (std::vector<std::string>{"3855.0", "7880.0", "13882.5"}));
    for (std::size_t i = 1; i < table.fax().size(); ++i) {
        // Dials rise only within a station, so neighbours from two different stations are not
        // compared.
        if (table.fax()[i].station == table.fax()[i - 1].station) {
            EXPECT_LT(table.fax()[i - 1].dial, table.fax()[i].dial);
        }
    }
}

// In a Summary the first value means that everything is ticked and the second that the state is
// mixed, so {false, false} is nothing ticked. Taking three frequencies from 54 leaves 51: the
// station is empty, the whole is mixed.
TEST(ModeTableFax, UntickingOneStationOfThreeFrequenciesCountsAndSummarises) {
    TableModel table;
    table.read({}, ft8);
    table.set_station("DWD Pinneberg", false);
    EXPECT_EQ(table.fax_label(), "Weather fax: 51 of 54 frequencies ticked");
    EXPECT_EQ(table.station_summary("DWD Pinneberg"), (Summary{false, false}));
    EXPECT_EQ(table.station_summary("JMH Tokyo"), (Summary{true, false}));
    EXPECT_EQ(table.fax_summary(), (Summary{false, true}));
    Profile out;
    table.write(out, false);
    EXPECT_EQ(out["fax-channels"].find("faxdwd"), std::string::npos);
    EXPECT_EQ(out.count("known-modes"), 0u) << "other stations keep wefax on, so every mode is on";
    TableModel back;
    back.read(out, ft8);
    EXPECT_EQ(back.fax_label(), "Weather fax: 51 of 54 frequencies ticked");
    EXPECT_FALSE(back.fax_on("faxdwd7"));
    EXPECT_TRUE(back.fax_on("faxdwd7") == table.fax_on("faxdwd7"));
}

// One profile in, the written keys out; nullopt: the key is erased.
struct RoundTrip {
    const char* name;
    // Also the profile that is written into, so a key that must be erased can be present
    // beforehand.
    Profile in;
    // Passed to write(). When true, the band and spot-mode keys are erased and only the
    // known-channel keys are written.
    bool frequency_list;
    // Only the keys named here are checked; a case says nothing about the others.
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
};

TEST(ModeTableWrite, ProfilesGoThroughTheTableToTheKeysTheEnginesRead) {
    const std::string all_fax_off = "none";
    // Input is read leniently and written in one form: "20m:ft8" becomes "20:FT8", "CW" becomes
    // "cw", and the unknown fax id "nosuch" is dropped. A bare "40" in band-modes has no colon, so
    // 40 m keeps what "modes" gives it. MSK144 has no cell on 20 m, so no box there can switch it
    // off and it stays in known-modes.
    const RoundTrip cases[] = {
        {"a JS8 speed ticks the JS8 row, written as all four speeds",
         {{"modes", "js8-slow"}, {"bands", "20"}}, false,
         {{"modes", "JS8,JS8-FAST,JS8-TURBO,JS8-SLOW"}, {"band-modes", "20:JS8+JS8-FAST+JS8-TURBO+JS8-SLOW"},
          {"bands", "20"}}},
        {"band-modes overrides one band, items without a colon are skipped",
         {{"modes", "FT8,FT4,JS8,WSPR"}, {"band-modes", "20m:ft8,40"}, {"bands", "20,40"}}, false,
         {{"band-modes", "40:FT8+FT4+JS8+JS8-FAST+JS8-TURBO+JS8-SLOW+WSPR,20:FT8"}}},
        // ... and keeps the FT8 boxes the unticked bands were left with.
        {"an empty bands value covers nothing",
         {{"bands", ""}}, false,
         {{"bands", ""},
          {"band-modes", "160:FT8,80:FT8,60:FT8,40:FT8,30:FT8,20:FT8,17:FT8,15:FT8,12:FT8,10:FT8,6:FT8,2:FT8,70cm:FT8"},
          {"known-band-modes", ""},
          {"modes", ""}}},
        {"a covered band with nothing ticked keeps its id and colon",
         {{"bands", "20"}, {"modes", ""}, {"known-modes", "none"}, {"fax-channels", "none"}}, false,
         {{"band-modes", "20:"}, {"known-band-modes", "20:"}, {"known-channels", "false"},
          {"known-modes", std::nullopt}, {"fax-channels", all_fax_off}}},
        {"everything known ticked erases known-modes",
         {{"bands", "20"}}, false,
         {{"known-channels", "true"}, {"known-modes", std::nullopt},
          {"known-band-modes", "20:cw+psk31+rtty+olivia+vorq+sstv"}}},
        {"known-channels other than true switches known channels off",
         {{"known-channels", "on"}, {"known-band-modes", "20:cw"}}, false,
         {{"known-channels", "false"}, {"known-band-modes", "20:"}, {"fax-channels", all_fax_off}}},
        {"known-channels off still receives the fax stations named",
         {{"known-channels", "on"}, {"fax-channels", "faxdwd7, faxjmh3,nosuch"}}, false,
         {{"known-channels", "true"}, {"known-modes", "wefax,msk144"}, {"fax-channels", "faxdwd7,faxjmh3"}}},
        {"a known mode the covered bands cannot show stays on",
         {{"bands", "20"}, {"known-modes", "CW"}}, false,
         {{"known-modes", "cw,msk144"}, {"known-band-modes", "20:cw"}, {"fax-channels", all_fax_off}}},
        {"known-band-modes picks the known modes of one band",
         {{"bands", "20,40"}, {"known-band-modes", "40m:RTTY+sstv"}}, false,
         {{"known-band-modes", "40:rtty+sstv,20:cw+psk31+rtty+olivia+vorq+sstv"},
          {"known-modes", std::nullopt}}},
        {"a frequency list writes only the known keys",
         {{"bands", "20"}, {"modes", "FT8"}, {"band-modes", "20:FT8"}, {"known-band-modes", "20:cw"},
          {"known-modes", "cw,msk144"}, {"fax-channels", "none"}}, true,
         {{"bands", std::nullopt}, {"modes", std::nullopt}, {"band-modes", std::nullopt},
          {"known-band-modes", std::nullopt}, {"known-channels", "true"}, {"known-modes", "cw,msk144"},
          {"fax-channels", all_fax_off}}},
    };
    for (const auto& c : cases) {
        TableModel table;
        table.read(c.in, ft8);
        // Starts as a copy of the input, since write() changes an existing profile. With an empty
        // one, erased keys could not be told from keys never written.
        Profile out = c.in;
        table.write(out, c.frequency_list);
        for (const auto& [key, want] : c.out) {
            auto at = out.find(key);
            if (!want) {
                EXPECT_TRUE(at == out.end()) << c.name << ": " << key;
            } else {
                // Leaves the test when the key is missing, because the next check dereferences the
                // iterator.
                ASSERT_NE(at, out.end()) << c.name << ": " << key;
                EXPECT_EQ(at->second, *want) << c.name << ": " << key;
            }
        }
        // What the table wrote reads back to the same boxes.
        TableModel again;
        again.read(out, ft8);
        for (const auto& band : TableModel::columns()) {
            // Known cells of uncovered bands are not written, so they cannot be expected back.
            // With a frequency list the covered bands and spot cells are not written either, which
            // is why their checks are skipped, while the known cells are compared on every band.
            bool shown = c.frequency_list || table.covered(band);
            if (!c.frequency_list) {
                EXPECT_EQ(again.covered(band), table.covered(band)) << c.name << band;
            }
            for (const auto& [key, label] : TableModel::known_rows()) {
                if (shown) {
                    EXPECT_EQ(again.cell_on(key, band), table.cell_on(key, band)) << c.name << key << band;
                }
            }
            for (const auto& row : TableModel::spot_rows()) {
                if (shown && !c.frequency_list) {
                    EXPECT_EQ(again.cell_on(row, band), table.cell_on(row, band)) << c.name << row << band;
                }
            }
        }
        // Compares the number of ticked fax frequencies, not which ones they are.
        EXPECT_EQ(again.fax_label(), table.fax_label()) << c.name;
    }
}

// The entry for 20 m replaces what "modes" gave that band instead of adding to it, so FT4, JS8 and
// WSPR go off there. On 40 m they stay, and the single speed JS8-TURBO is enough to tick the JS8
// row.
TEST(ModeTableRead, BandModesLeavesOtherBandsWithWhatModesGave) {
    TableModel table;
    table.read({{"modes", "FT8,FT4,JS8-TURBO,WSPR"}, {"band-modes", "20m:ft8,40"}}, ft8);
    EXPECT_TRUE(table.cell_on("FT8", "20"));
    for (const char* row : {"FT4", "JS8", "WSPR"}) {
        EXPECT_FALSE(table.cell_on(row, "20")) << row;
        EXPECT_TRUE(table.cell_on(row, "40")) << row;
    }
}

// Starts with no spot mode ticked, the known cells ticked and only 20 m covered. The calls build
// on each other, so their order matters.
TEST(ModeTableBoxes, SummaryBoxesCountOnlyCoveredBandsAndSetTheirCells) {
    TableModel table;
    table.read({{"modes", ""}}, ft8);
    EXPECT_EQ(table.row_summary("FT8"), (Summary{false, false}));
    table.set_row("FT8", true);
    EXPECT_TRUE(table.cell_on("FT8", "20"));
    EXPECT_FALSE(table.cell_on("FT8", "40")) << "uncovered bands keep their cells";
    EXPECT_EQ(table.row_summary("FT8"), (Summary{true, false}));
    // A column's own box works on that band even when it is not covered, unlike the row box and
    // the box for everything.
    EXPECT_EQ(table.column_summary("40"), (Summary{false, true})) << "known cells ticked, spot cells not";
    table.set_column("40", false);
    EXPECT_EQ(table.column_summary("40"), (Summary{false, false}));
    // On 20 m, the only covered band, the FT8 and known cells are ticked and the other spot cells
    // are not, so the state is mixed.
    EXPECT_EQ(table.every_summary(), (Summary{false, true}));
    table.set_every(true);
    EXPECT_EQ(table.every_summary(), (Summary{true, false}));
    // set_every() left 40 m alone: its CW cell is still off from set_column().
    EXPECT_FALSE(table.cell_on("cw", "40"));

    table.set_covered("20", false);
    EXPECT_EQ(table.row_summary("FT8"), (Summary{false, false})) << "no covered cell: unticked, not inconsistent";
    EXPECT_EQ(table.every_summary(), (Summary{false, false}));
    EXPECT_TRUE(table.cell_on("FT8", "20")) << "an uncovered band keeps its ticks";
}

// The dial is shown in kHz with a decimal only where it is needed, and a mode without a cell on
// the band gives an empty text.
TEST(ModeTableBoxes, SpotCellsShowTheirDial) {
    TableModel table;
    EXPECT_EQ(table.cell_text("FT8", "20"), "FT8 dial 14074 kHz");
    EXPECT_EQ(table.cell_text("WSPR", "30"), "WSPR dial 10138.7 kHz");
    EXPECT_EQ(table.cell_text("FT4", "160"), "");
}

TEST(ModeTableStatic, ColumnsAndSplitting) {
    EXPECT_EQ(TableModel::columns().size(), 13u);
    EXPECT_EQ(TableModel::column_of("160"), 0);
    EXPECT_EQ(TableModel::column_of("70cm"), 12);
    // Columns are found by the bare band id, without the "m". An unknown id gives -2, because -1
    // already stands for the All bands column.
    EXPECT_EQ(TableModel::column_of("20m"), -2);
    // split() trims the blanks around the items and drops empty ones.
    EXPECT_EQ(TableModel::split("20m, 40m,,6", ','), (std::vector<std::string>{"20m", "40m", "6"}));
    EXPECT_TRUE(TableModel::split("", ',').empty());
    EXPECT_EQ(TableModel::split("a\tb", ','), (std::vector<std::string>{"a\tb"}));
    // split_csv() drops empty items too but keeps the blanks, so " b" comes back with its space.
    EXPECT_EQ(TableModel::split_csv("a, b,,c"), (std::vector<std::string>{"a", " b", "c"}));
    EXPECT_TRUE(TableModel::split_csv(",").empty());
}

// Receivers are pairs of id and label. Pins are stored by id, while the choices and the button
// show the position in the list, counted from 1.
TEST(ModeTablePins, ChoicesLabelsAndTooltipsNameListedAndMissingReceivers) {
    TableModel table;
    table.receivers = {{"one", "RSP2 · ONE"}, {"two", "RSPdx · TWO"}, {"three", "RSP1A · THREE"}};
    EXPECT_EQ(table.choices("20"), "[Automatic][1 · RSP2 · ONE][2 · RSPdx · TWO][3 · RSP1A · THREE]");
    EXPECT_EQ(table.choice_label("20"), "Auto");
    EXPECT_EQ(table.choice_tooltip("20"),
              "20m: automatic placement uses the fewest ticked receivers. Tick one or more to decode the band on each.");

    table.receivers = {{"one", "RSP2 · ONE"}};
    table.assign("40", "one");
    EXPECT_EQ(table.choices("40"), "[Automatic][1 · RSP2 · ONE]");
    EXPECT_EQ(table.choice_tooltip("40"), "40m is assigned to RSP2 · ONE.");
    // A pinned receiver that is no longer listed is kept: it gets its own "missing" choice and a
    // "?" on the button, so the pin is not lost without a sign. With two receivers the tooltip
    // also changes to the overlap wording.
    table.assign("40", "one,gone");
    EXPECT_EQ(table.choices("40"), "[Automatic][1 · RSP2 · ONE][gone · missing]");
    EXPECT_EQ(table.choice_label("40"), "1,?");
    EXPECT_EQ(table.choice_tooltip("40"),
              "40m is decoded on RSP2 · ONE, gone (not listed) (overlap: their spots are reported as a union).");
    EXPECT_EQ(table.assignment("40"), "one,gone");
    EXPECT_EQ(table.assignment("17"), "");
    // A pin needs the bare id as well, so "20m" is ignored and leaves nothing behind.
    table.assign("20m", "one");
    EXPECT_EQ(table.assignment("20m"), "") << "only bands of the list can be pinned";
}

}  // namespace

namespace {

TEST(ModeTableWrite, UntickedBandsComeBackWithTheModesTheyWereLeftWith) {
    // FT8 on 20 and 40 m, FT4 on 20 m only; 30 m unticked with FT8 alone, 17 m unticked with WSPR.
    TableModel table;
    table.read({{"bands", "20,40"}, {"modes", "FT8"}}, ft8);
    table.set_cell("FT4", "20", true);
    table.set_cell("FT8", "17", false);
    table.set_cell("WSPR", "17", true);
    Profile out;
    table.write(out, false);
    // "modes" is the union over the covered bands: FT8 from both and FT4 from 20 m. WSPR is ticked
    // only on the uncovered 17 m and is left out.
    EXPECT_EQ(out.at("modes"), "FT8,FT4");
    TableModel again;
    again.read(out, ft8);
    for (const auto& band : TableModel::columns())
        for (const auto& row : TableModel::spot_rows())
            if (table.has_cell(row, band)) {
                // Covers the unticked bands too. Read from "modes" alone, they would all get FT8
                // and FT4, so their own ticks have to come back through band-modes.
                EXPECT_EQ(again.cell_on(row, band), table.cell_on(row, band)) << row << " on " << band;
            }
    EXPECT_FALSE(again.cell_on("FT4", "30"));
    EXPECT_TRUE(again.cell_on("WSPR", "17"));
    // Unticked bands left as "modes" gives them add nothing to the profile.
    TableModel plain;
    // Here "modes" is written as FT8, which is just what the unticked bands have, so band-modes
    // names only the two covered bands, in column order.
    plain.read({{"bands", "20,40"}, {"modes", "FT8"}}, ft8);
    Profile plain_out;
    plain.write(plain_out, false);
    EXPECT_EQ(plain_out.at("band-modes"), "40:FT8,20:FT8");
}

}  // namespace
