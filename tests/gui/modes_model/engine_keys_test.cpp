// What the table writes is what the engines decode: the written keys go through the
// planner into the engine's own option parser.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/modes_model/table.hpp"
#include "gui/planner/plan.hpp"
#include "support/test_support.hpp"

namespace {

class TableToEngine : public ::testing::Test, public testing_support::PrivateFolders {};

// Reading bands 40 and 30 with FT8 as the default ticks FT8 on both. Swapping FT8 for FT4 on 40 m
// must then leave exactly two channels: FT4 at 7047.5 kHz and FT8 at 10136 kHz.
TEST_F(TableToEngine, TickedCellsAndFaxFrequenciesBecomeTheEnginesChannels) {
    modes::TableModel table;
    table.read({{"bands", "40,30"}}, {DigitalMode::FT8});
    table.set_cell("FT8", "40", false);
    table.set_cell("FT4", "40", true);
    // The order matters: everything is cleared first, then one frequency is ticked, so a single
    // fax window is expected.
    table.set_all_fax(false);
    table.set_fax("faxdwd7", true);
    modes::Profile values{{"mode", "decoder"}};
    table.write(values, false);

    launcher::SessionProfile session;
    session.values = values;
    launcher::ReceiverProfile receiver;
    receiver.serial = "R";
    receiver.model = "RSPdx";
    receiver.enabled = true;
    session.receivers.push_back(receiver);
    auto launches = launcher::plan_receivers(session);
    ASSERT_EQ(launches.size(), 1u);
    std::vector<DecoderChannel> channels = launches[0].options.decoder_channels;
    // Vectors compare in order, so the channels are sorted by dial to keep the check independent
    // of the planner's order.
    std::sort(channels.begin(), channels.end(), [](const auto& a, const auto& b) { return a.dial < b.dial; });
    EXPECT_EQ(channels, (std::vector<DecoderChannel>{{7047500, DigitalMode::FT4}, {10136000, DigitalMode::FT8}}));
    EXPECT_EQ(launches[0].options.known_selection.fax_windows, std::vector<std::string>{"faxdwd7"});
}

}  // namespace
