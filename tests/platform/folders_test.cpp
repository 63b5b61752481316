/*
 * Checks how the data folders are chosen from environment variables, and that private folders are
 * open to their owner alone. The lookup tests first set or clear the variables that could decide
 * the result, since the machine's own values would otherwise show through. The permission tests
 * work mostly in temporary folders and change modes and the umask to see what is refused or kept.
 */
#include "platform/folders.hpp"
#include "platform/product_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

using namespace testing_support;

TEST(Folders, WindowsVariableWinsWhenAbsolute) {
    ScopedEnv local("LOCALAPPDATA", "/some/where");
    EXPECT_EQ(std::filesystem::path("/some/where"), platform::local_data_folder());
}

// The relative LOCALAPPDATA is passed over and XDG_STATE_HOME is unset, so the state folder is
// built from HOME. For roaming data, an absolute XDG_CONFIG_HOME is returned as it stands.
TEST(Folders, RelativeValuesAreIgnored) {
    ScopedEnv local("LOCALAPPDATA", "relative/dir");
    ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/tester");
    EXPECT_EQ(std::filesystem::path("/home/tester/.local/state"), platform::local_data_folder());
    ScopedEnv roaming("APPDATA", std::nullopt);
    ScopedEnv xdg_config("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(std::filesystem::path("/cfg"), platform::roaming_data_folder());
}

TEST(Folders, NothingToGoOnIsAnError) {
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    try {
        platform::local_data_folder();
        // Reached only if the call returns, so a missing exception fails the test too.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Cannot determine the LOCALAPPDATA folder", e.what());
    }
}

TEST(Folders, PrivateFolderIsOwnerOnly) {
    TempDir dir;
    auto folder = dir / "a" / "b";
    ASSERT_TRUE(platform::create_private_folder(folder));
    EXPECT_TRUE(platform::is_private_folder(folder));
    // The link leads to a folder that has just passed the check, yet the link itself must be
    // refused.
    std::filesystem::create_directory_symlink(folder, dir / "link");
    EXPECT_FALSE(platform::is_private_folder(dir / "link"));
    write_file(dir / "file", "x");
    EXPECT_FALSE(platform::create_private_folder(dir / "file"));
    auto runtime = platform::private_runtime_folder();
    ASSERT_FALSE(runtime.empty());
    EXPECT_TRUE(platform::is_private_folder(runtime));
}

TEST(Folders, RuntimeFolderOnlyWhenClosedToOthers) {
    TempDir dir;
    auto runtime = dir / "run";
    std::filesystem::create_directory(runtime);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    ::chmod(runtime.c_str(), 0700);
    EXPECT_EQ(platform::private_runtime_folder(), runtime / platform::spotter_folder_name);
    // One that others may write into (or pre-create things in) is passed over.
    ::chmod(runtime.c_str(), 0777);
    auto other = platform::private_runtime_folder();
    EXPECT_NE(other, runtime / platform::spotter_folder_name);
    // No folder at all is an acceptable answer, but a substitute must itself be private.
    EXPECT_TRUE(other.empty() || platform::is_private_folder(other));
    // The product folder there, open to others, is never used either.
    ::chmod(runtime.c_str(), 0700);
    ::chmod((runtime / platform::spotter_folder_name).c_str(), 0777);
    EXPECT_NE(platform::private_runtime_folder(), runtime / platform::spotter_folder_name);
}

// Every folder the call makes is owner-only from the start, whatever the umask; a folder that
// was already there keeps its mode.
TEST(Folders, PrivateFoldersIgnoreAPermissiveUmask) {
    for (mode_t mask : {mode_t(022), mode_t(0)}) {
        TempDir dir;
        // Set to 0755 explicitly, so that the last check would notice if the call had tightened a
        // folder it did not make.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
        // The umask belongs to the whole process. The result is kept in a variable and the old
        // mask put back before any ASSERT, which would leave the function and pass the changed
        // mask on to later tests.
        const mode_t old = ::umask(mask);
        const bool made = platform::create_private_folder(dir / "config" / "station" / "deep");
        ::umask(old);
        ASSERT_TRUE(made);
        // The parents are checked as well as the last folder, because one call makes all three.
        for (auto folder : {dir / "config", dir / "config" / "station", dir / "config" / "station" / "deep"}) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            // The mask drops the file type bits. A plain mkdir with 0777 would give 0755 under
            // umask 022 and 0777 under 0.
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder << " under umask " << std::oct << mask;
        }
        struct stat st {};
        ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
}
