/*
 * Feeds radio-list text to the parser and checks what ends up in the catalog: USB IDs, models and,
 * where faults are planted, the problem texts in the order they were met. The lookup test asks
 * such a catalog for a display name by product and manufacturer, then for the HF mode by that
 * display name. The last two tests go through files instead, first a list of candidate paths and
 * then the program's own catalog, so the final one depends on the radio list the build can find.
 */
#include "engine/radio/catalog.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Starts from an empty catalog each time, so nothing carries over between tests. The file argument
// shows up as the prefix of the problem texts.
radios::Catalog parsed(const std::string& text, const std::string& file = "radios.conf") {
    radios::Catalog c;
    radios::parse(text, file, c);
    return c;
}

using Ids = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// Hex digits match in either case and a repeated ID is kept once, but section names are
// case-sensitive. Everything after an unknown section is skipped quietly: 1234:5678 yields neither
// an ID nor a problem, and nor does the unclosed header behind it.
TEST(RadioCatalog, SectionsAndUsbIds) {
    auto c = parsed(
        "# list\n"
        "[  rtl-sdr usb ]\n"
        "0BDA:2838\n"
        "0bda:2838\n"
        "0bda : 2832\n"
        "0x0bda:2832\n"
        "1d19:1101\r\n"
        "[RTL-SDR USB]\n"
        "1234:5678\n"
        "[rtl-sdr usb\n");
    EXPECT_EQ(c.usb_ids, (Ids{{0x0bda, 0x2838}, {0x1d19, 0x1101}}));
    EXPECT_EQ(c.problems, (std::vector<std::string>{
                              "radios.conf line 5: not a USB ID (vendor:product in hex)",
                              "radios.conf line 6: not a USB ID (vendor:product in hex)",
                              "radios.conf line 8: unknown section [RTL-SDR USB], left out",
                          }));
}

TEST(RadioCatalog, EveryProblemCarriesFileAndLine) {
    auto c = parsed(
        "0bda:2838\n"
        "[rtl-sdr model]\n"
        "name = A\n"
        "product = P\n"
        "just words\n"
        "colour = red\n"
        "hf = shortwave\n"
        "hf = direct-q\n",
        "/etc/radios.conf");
    EXPECT_EQ(c.problems, (std::vector<std::string>{
                              "/etc/radios.conf line 1: outside any section",
                              "/etc/radios.conf line 5: not \"key = value\"",
                              "/etc/radios.conf line 6: unknown key colour",
                              "/etc/radios.conf line 7: hf must be direct-q, upconverter, none or unknown",
                          }));
    ASSERT_EQ(c.models.size(), 1u);
    EXPECT_EQ(c.models[0].hf, radios::Hf::direct_q);
}

// The three leading bytes are the UTF-8 byte order mark. Left in place, they would keep the first
// line from starting with a bracket, and the ID below it would fall outside any section.
TEST(RadioCatalog, ByteOrderMarkDoesNotHideTheFirstSection) {
    auto c = parsed("\xEF\xBB\xBF[rtl-sdr usb]\n0bda:2838\n");
    EXPECT_TRUE(c.problems.empty());
    EXPECT_EQ(c.usb_ids, (Ids{{0x0bda, 0x2838}}));
}

// A model can be judged only once all its keys are in, so these problems quote its name instead of
// a line. The first name has 89 characters, one past the limit; the third model has no name, so
// nothing is quoted. A manufacturer alone is enough for the last.
TEST(RadioCatalog, BadModelsAreLeftOutWithoutLineNumbers) {
    auto c = parsed(
        "[rtl-sdr model]\nname = " + std::string(89, 'n') + "\nproduct = x\n"
        "[rtl-sdr model]\nname = Lonely\n"
        "[rtl-sdr model]\nproduct = x\n"
        "[rtl-sdr model]\nname = Fine\nmanufacturer = Maker\n");
    EXPECT_EQ(c.problems, (std::vector<std::string>{
                              "radios.conf: a model needs a name (printable, at most 88 characters) (" +
                                  std::string(89, 'n') + "), left out",
                              "radios.conf: a model needs a product or a manufacturer (Lonely), left out",
                              "radios.conf: a model needs a name (printable, at most 88 characters), left out",
                          }));
    ASSERT_EQ(c.models.size(), 1u);
    EXPECT_EQ(c.models[0].name, "Fine");
}

TEST(RadioCatalog, NamesFromProductAndManufacturer) {
    auto c = parsed(
        "[rtl-sdr model]\nname = RTL-SDR {product}\nproduct = Blog\nhf = direct-q\n"
        "[rtl-sdr model]\nname = Made by Maker\nmanufacturer = maker\nhf = none\n"
        "[rtl-sdr model]\nname = Fallback\nproduct = Blog\n");
    // The product matches in any case, and {product} is replaced by the text the device reported,
    // so its lower-case b survives.
    EXPECT_EQ(radios::rtl_name(c, "blog V4", ""), "RTL-SDR blog V4");
    // A product text that cannot be put into the name does not end the search: the next model that
    // matches on Blog supplies its fixed name.
    EXPECT_EQ(radios::rtl_name(c, "Blog " + std::string(36, 'x'), ""), "Fallback");  // 41 bytes
    EXPECT_EQ(radios::rtl_name(c, "Blog=1", ""), "Fallback");
    EXPECT_EQ(radios::rtl_name(c, "Other", "MAKER"), "Made by Maker");
    // The manufacturer has to match as a whole apart from case. With no model matching, the plain
    // RTL-SDR name is returned.
    EXPECT_EQ(radios::rtl_name(c, "Other", "Maker Inc"), "RTL-SDR");

    // The lookup works backwards from a finished name: V3 stands where {product} was. With nothing
    // in that place, as in the next check, the template does not match.
    EXPECT_EQ(radios::rtl_hf(c, "RTL-SDR V3"), radios::Hf::direct_q);
    EXPECT_EQ(radios::rtl_hf(c, "RTL-SDR "), radios::Hf::unknown);
    EXPECT_EQ(radios::rtl_hf(c, "Made by Maker"), radios::Hf::none);
}

TEST(RadioCatalog, LoadsTheFirstCandidateThatOpens) {
    TempDir dir;
    write_file(dir / "second.conf", "[rtl-sdr usb]\n0bda:2838\n");
    write_file(dir / "third.conf", "[rtl-sdr usb]\n0bda:2832\n");
    // On some systems a directory can be opened like a file and then yields no text, so this
    // candidate must be passed over too.
    std::filesystem::create_directory(dir / "folder.conf");
    auto c = radios::load({(dir / "missing.conf").string(), (dir / "folder.conf").string(),
                           (dir / "second.conf").string(), (dir / "third.conf").string()});
    // Loading stops at the first usable file: third.conf is neither listed nor merged, and its ID
    // is absent below.
    EXPECT_EQ(c.files, std::vector<std::string>{(dir / "second.conf").string()});
    EXPECT_EQ(c.usb_ids, (Ids{{0x0bda, 0x2838}}));

    auto none = radios::load({(dir / "missing.conf").string()});
    EXPECT_EQ(none.problems, std::vector<std::string>{"radios.conf, Morlith's radio list, is not installed"});
    EXPECT_TRUE(none.usb_ids.empty());
}

TEST(RadioCatalog, InstalledCatalogLoadsCleanly) {
    const auto& c = radios::catalog();
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(c.problems.empty()) << c.problems.front();
    EXPECT_TRUE(radios::rtl_usb(c, 0x0bda, 0x2838));
    EXPECT_EQ(radios::rtl_name(c, "Blog V4", "RTLSDRBlog"), "RTL-SDR Blog V4");
}

}  // namespace
