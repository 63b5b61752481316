// Where a program finds the receiver helper and the engine: installed under one prefix, in
// a build folder, and with the helper missing. A probe copied into each layout answers.
#include "platform/station_programs.hpp"

#include <gtest/gtest.h>

#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

void program_at(const fs::path& file, const std::string& text = "#!/bin/sh\n") {
    fs::create_directories(file.parent_path());
    write_file(file, text);
    fs::permissions(file, fs::perms::owner_all);
}

// What the probe at `where` finds, as "helper=…\nengine=…\n".
std::string found_from(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(bin("platform-service-probe"), where);
    platform::Child::Options options;
    options.merge_errors = true;
    return platform::run_captured({where.string(), "programs"}, options, 30, nullptr, 1 << 16).output;
}

TEST(StationPrograms, TheHelperAndTheEngineAreFoundFromTheProgramsPlace) {
    TempDir dir;
    const fs::path usr = dir / "usr", helpers = usr / "libexec" / platform::spotter_package_name;
    const fs::path build = dir / "build" / "bin", loose = dir / "loose" / "bin";
    program_at(usr / "bin" / "morlith");
    program_at(helpers / "morlith-service");
    program_at(build / "morlith");
    program_at(build / "morlith-service");
    struct Case {
        const char* name;
        fs::path program, helper, engine;
    } cases[] = {
        {"installed", usr / "bin" / "probe", helpers / "morlith-service", usr / "bin" / "morlith"},
        {"the helper itself", helpers / "probe", helpers / "morlith-service", usr / "bin" / "morlith"},
        {"a build folder", build / "probe", build / "morlith-service", build / "morlith"},
        // Nothing there: the installed places, for the message that names them.
        {"a copy alone", loose / "probe", loose.parent_path() / "libexec" / platform::spotter_package_name / "morlith-service",
         loose / "morlith"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found_from(c.program), "helper=" + c.helper.string() + "\nengine=" + c.engine.string() + "\n")
            << c.name;
}

}  // namespace
