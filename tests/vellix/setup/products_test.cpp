// The product registry's key file, the choice of the newest copy and the folder of the
// copy the service runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/version.hpp"
#include "support/test_support.hpp"
#include "vellix/setup/firewall.hpp"
#include "vellix/setup/products.hpp"
#include "vellix/setup/system.hpp"

namespace {
namespace fs = std::filesystem;
using namespace vellix::setup;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The places are read once per process, so the whole program shares one root.
struct Root {
    TempDir dir;
    // The variables must be set before the code under test first asks for a place, so the tests
    // that use these folders start with a call to root().
    Root() {
        ::setenv("VELLIX_PRODUCTS", (dir / "products").c_str(), 1);
        ::setenv("VELLIX_UNIT_DIR", (dir / "units").c_str(), 1);
        ::setenv("PROGRAMDATA", (dir / "data").c_str(), 1);
        fs::create_directories(dir / "units");
    }
    // Makes a program folder out of empty files, enough for code that asks whether a program
    // exists. with_broker decides whether the folder can count as the running copy's.
    fs::path copy(const std::string& name, bool with_broker) {
        fs::path bin = dir / name;
        fs::create_directories(bin);
        write_file(bin / platform::installed::web_sdr_program, "");
        if (with_broker) write_file(bin / platform::installed::broker_program, "");
        return bin;
    }
};
// Built at first use and kept until the process ends. Files written by one test are therefore seen
// by the next, which is why the registry tests take their Vellix entry out again.
Root& root() {
    static Root r;
    return r;
}

// Three numbers are the least that count, and a missing fourth becomes 0. "0.28" and "x.1.2 3"
// fall back to four zeros, while a negative fourth number is kept.
TEST(ProductRegistry, VersionKeysReadThreeOrFourNumbers) {
    struct Case {
        const char* text;
        VersionKey key;
    } cases[] = {
        {"0.28.2 1793221123", {0, 28, 2, 1793221123}},
        {"0.28.2", {0, 28, 2, 0}},
        {"0.28", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"1.2.3 -4", {1, 2, 3, -4}},
        {"x.1.2 3", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(how_new(c.text), c.key) << c.text;
}

// The higher version key wins whatever product is preferred: 0.28.3 1 beats 0.28.2 with a large
// fourth number, because the third number is compared first. The preferred name matters just for
// equal keys.
TEST(ProductRegistry, NewestCopyWinsAndThePreferredProductWinsTies) {
    Copies newer{{"Morlith", {"/m", "0.28.3 1"}}, {"Vellix", {"/v", "0.28.2 1793221123"}}};
    EXPECT_EQ(newest(newer, "Vellix").first, "Morlith");
    Copies same{{"Morlith", {"/m", "0.28.2 1793221123"}}, {"Vellix", {"/v", "0.28.2 1793221123"}}};
    EXPECT_EQ(newest(same, "Vellix").first, "Vellix");
    EXPECT_EQ(newest(same, "Morlith").first, "Morlith");
    EXPECT_EQ(newest(same, "").first, "Morlith");  // first in name order
    // An empty version and "0.28" both read as four zeros, so this is a tie and name order
    // decides.
    Copies unversioned{{"Morlith", {"/m", ""}}, {"Vellix", {"/v", "0.28"}}};
    EXPECT_EQ(newest(unversioned, "").first, "Morlith");
    EXPECT_EQ(newest(Copies{}, "Vellix").first, "");
}

TEST(ProductRegistry, ListsOnlyCopiesWhoseProgramExistsAndForgetsAProduct) {
    fs::path vellix = root().copy("v-bin", false);
    set_product("Vellix", vellix.string());
    // Appends a second [Products] group to the written file. The reader must merge it with the
    // first, and the next set_product must carry Gone over although its folder does not exist.
    write_file(root().dir / "products",
               read_file(root().dir / "products") + "\n[Products]\nGone=/nonexistent/folder\n");
    // Registering does not require the program to be there; products() leaves such an entry out
    // when it lists. Hence one copy is listed while the file names three.
    set_product("Morlith", (root().dir / "no-program").string());
    Copies copies = products();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies["Vellix"].bin, vellix.string());
    EXPECT_EQ(copies["Vellix"].version, version_text());
    EXPECT_EQ(version_text(), std::string(platform::version) + " 1793221123");
    auto groups = read_key_file((root().dir / "products").string());
    EXPECT_EQ(groups["Products"]["Gone"], "/nonexistent/folder");  // its entry stays
    EXPECT_EQ(groups["Versions"]["Morlith"], version_text());

    // No folder means forget the product: its path and its version both go. The list is then empty
    // although Gone and Morlith are still in the file.
    set_product("Vellix", std::nullopt);
    groups = read_key_file((root().dir / "products").string());
    EXPECT_EQ(groups["Products"].count("Vellix"), 0u);
    EXPECT_EQ(groups["Versions"].count("Vellix"), 0u);
    EXPECT_TRUE(products().empty());
}

TEST(ProductRegistry, ActiveFolderIsTheUnitsProgramWhenItsBrokerLiesBesideIt) {
    // The space in the folder name makes the quotes in ExecStart matter: the path has to be read
    // up to the closing quote, not up to the first blank.
    fs::path running = root().copy("active bin", true);
    fs::path registered = root().copy("registered", false);
    set_product("Vellix", registered.string());
    fs::path unit = root().dir / "units" / "vellix.service";
    write_file(unit, "[Service]\nExecStart=\"" + (running / platform::installed::web_sdr_program).string() + "\" --service\n");
    EXPECT_EQ(active_bin(), running.string());
    // Without a broker beside it, the newest registered copy.
    fs::remove(running / platform::installed::broker_program);
    EXPECT_EQ(active_bin(), registered.string());
    // With no unit file at all, the answer is again the registered copy.
    fs::remove(unit);
    EXPECT_EQ(active_bin(), registered.string());
    set_product("Vellix", std::nullopt);
}

// Numbers outside the range are moved to its ends (80 becomes 1024, 70000 becomes 65535) and a
// fraction is dropped to the whole port. A string, a missing key or text that is not JSON gives
// 8074.
TEST(ServiceSettings, PortIsReadAsTheServiceReadsIt) {
    fs::create_directories(root().dir / "data" / platform::web_sdr_folder_name);
    struct Case {
        const char* json;
        int port;
    } cases[] = {
        {R"({"network": {"port": 9000}})", 9000},
        {R"({"network": {"port": 80}})", 1024},
        {R"({"network": {"port": 8080.4}})", 8080},
        {R"({"network": {"port": 70000}})", 65535},
        {R"({"network": {"port": "9000"}})", 8074},
        {R"({"sharing": false})", 8074},
        {"not json", 8074},
    };
    // The file is rewritten for each case, so service_port() has to read it on each call instead
    // of keeping an earlier answer.
    for (const auto& c : cases) {
        write_file(root().dir / "data" / platform::web_sdr_folder_name / "vellix.json", c.json);
        EXPECT_EQ(service_port(), c.port) << c.json;
    }
}

}  // namespace
