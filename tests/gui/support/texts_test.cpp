// Number texts and file tails of the desktop program.
#include <gtest/gtest.h>

#include "gui/support/diagnostics.hpp"
#include "support/test_support.hpp"
#include "gui/support/texts.hpp"

namespace {

using namespace testing_support;

// The second argument is the most decimals kept, after rounding: 2.048 with two gives 2.05.
// Trimming must stop at the decimal point, or 1000 with none would lose its zeros.
TEST(NumberTexts, TrimZerosAndPickUnits) {
    EXPECT_EQ(support_gui::trimmed_number(14.0, 2), "14");
    EXPECT_EQ(support_gui::trimmed_number(7.25, 3), "7.25");
    EXPECT_EQ(support_gui::trimmed_number(2.048, 2), "2.05");
    EXPECT_EQ(support_gui::trimmed_number(1000, 0), "1000");
    EXPECT_EQ(support_gui::span_text(28800000), "28.8 MHz");
    EXPECT_EQ(support_gui::span_text(600000), "600 kHz");
    EXPECT_EQ(support_gui::span_text(1000000), "1 MHz");
    // The unit is picked before rounding: 999999 is below a million, so it stays in kHz and
    // 999.999 rounds up to 1000.
    EXPECT_EQ(support_gui::span_text(999999), "1000 kHz");
    EXPECT_EQ(support_gui::rate_text(2048000), "2.048 MS/s");
    EXPECT_EQ(support_gui::rate_text(250000), "250 kS/s");
}

TEST(TailLines, KeepsTheLastLinesOfAtMostOneMebibyte) {
    TempDir dir;
    std::string text;
    for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\r\n";
    write_file(dir / "a.txt", text);
    std::string tail = diagnostics::tail_lines((dir / "a.txt").string(), 40);
    EXPECT_EQ(tail.rfind("(… 60 earlier lines left out)\nline 61\n", 0), 0u) << tail;
    EXPECT_TRUE(tail.ends_with("line 100\n"));

    // 6 + 1048564 + 6 bytes make exactly one mebibyte, so the first line still fits.
    std::string exact = "first\n" + std::string(1048576 - 12, 'x') + "\nlast\n";
    ASSERT_EQ(exact.size(), 1048576u);
    write_file(dir / "b.txt", exact);
    EXPECT_EQ(diagnostics::tail_lines((dir / "b.txt").string(), 5).rfind("first\n", 0), 0u);
    // One byte more pushes the start of the tail past the "f" of the first line.
    write_file(dir / "b.txt", exact + "!");
    EXPECT_EQ(diagnostics::tail_lines((dir / "b.txt").string(), 5).find("first"), std::string::npos);

    write_file(dir / "c.txt", "");
    EXPECT_EQ(diagnostics::tail_lines((dir / "c.txt").string(), 5), "(empty)\n");
    EXPECT_EQ(diagnostics::tail_lines((dir / "none").string(), 5), "(no file " + (dir / "none").string() + ")\n");
}

}  // namespace
