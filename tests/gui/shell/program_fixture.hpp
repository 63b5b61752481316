#pragma once
// morlith-gui run as a separate program in a home of its own: folders under a temporary
// directory, listings that find no SDRplay library and no USB receiver.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/history/history_store.hpp"
#include "gui/planner/plan.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

namespace gui_test {

// The folder a failed self-test names as kept ("The self-test's files are kept in <path>"),
// removed; true when there was one and it lay in `parent`.
inline bool remove_kept(const std::string& err, const std::filesystem::path& parent) {
    const std::string kept = "The self-test's files are kept in ";
    const auto at = err.find(kept);
    if (at == std::string::npos) return false;
    const auto start = at + kept.size();
    const std::filesystem::path folder = err.substr(start, err.find('\n', start) - start);
    const bool inside = folder.parent_path() == parent && std::filesystem::is_directory(folder);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return inside;
}

// The user's session and history (in the folders XDG_CONFIG_HOME and XDG_STATE_HOME name)
// as a station has them, and whether they are still byte for byte what was seeded.
struct UserFiles {
    std::string session, history, seeded;

    static UserFiles seed() {
        UserFiles f{launcher::config_path("session.conf"), launcher::state_path("history.sqlite3"), ""};
        std::filesystem::create_directories(std::filesystem::path(f.session).parent_path());
        std::filesystem::create_directories(std::filesystem::path(f.history).parent_path());
        launcher::SessionProfile mine;
        mine.values = launcher::defaults();
        launcher::ReceiverProfile receiver;
        receiver.serial = "MINE";
        receiver.model = "RSPdx";
        receiver.enabled = true;
        mine.receivers.push_back(receiver);
        launcher::save_session(f.session, mine);
        {
            HistoryWriter writer(f.history, 7);
            writer.enqueue({"MINE", "FT8", 14074000, std::floor(std::time(nullptr) / 60.0) * 60 - 600, 3});
        }
        f.seeded = f.now();
        return f;
    }
    std::string now() const {
        return testing_support::read_file(session) + '\0' + testing_support::read_file(history);
    }
    ::testing::AssertionResult kept() const {
        if (now() == seeded) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the run wrote the user's " << session << " or " << history;
    }
};

class ProgramHome : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    testing_support::ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    testing_support::ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    testing_support::ScopedEnv roaming{"APPDATA", std::nullopt};
    testing_support::ScopedEnv machine{"PROGRAMDATA", (dir / "program").string()};
    testing_support::ScopedEnv usb{"MORLITH_USB_ROOT", (dir / "usb").string()};
    // What a failed scenario keeps lands in the test's own folder.
    testing_support::ScopedEnv tmp{"TMPDIR", folder("tmp")};

    std::string folder(const std::string& name) {
        std::filesystem::create_directories(dir / name);
        return (dir / name).string();
    }

    // The program with `arguments`, under its own Xvfb screen when `display`.
    testing_support::SeparateOutput gui(std::vector<std::string> arguments, bool display = true, int seconds = 120) {
        std::vector<std::string> argv;
        if (display) argv = {testing_support::xvfb_run(), "-a", "-s", "-screen 0 1600x1000x24"};
        argv.push_back(testing_support::bin("morlith-gui"));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing_support::run_separately(dir.path(), argv, seconds);
    }

    // The user's own session and history as a station has them; user_files_kept() says
    // whether they are still byte for byte what was seeded.
    void seed_user_files() { user_files_ = UserFiles::seed(); }
    ::testing::AssertionResult user_files_kept() const { return user_files_.kept(); }

    // No file but the seeded session in the user's configuration folder.
    ::testing::AssertionResult config_untouched() const {
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "config"))
            if (e.is_regular_file() && e.path() != user_files_.session)
                return ::testing::AssertionFailure() << "the run wrote the user's " << e.path();
        return ::testing::AssertionSuccess();
    }

    // Removes the folder a failed scenario names on standard error as kept, and says whether
    // there was one under TMPDIR.
    bool remove_kept(const std::string& err) {
        return gui_test::remove_kept(err, dir / "tmp");
    }

private:
    UserFiles user_files_;
};

}  // namespace gui_test
