// The programs the window opens for its owner (the browser for a link, a picture viewer, the
// file manager, an update's installer) run as the owner started the window: with the owner's
// umask and environment, not the window's own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "gui/listening/images.hpp"
#include "gui/support/owner_programs.hpp"
#include "station.hpp"

namespace {

using namespace gui_test;
namespace fs = std::filesystem;

// A desktop on which the window may open the owner's programs.
struct OpeningDesktop : selftest::SealedDesktop {
    bool opens_windows() const override { return true; }
};

std::string uri_of(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

TEST(OwnerPrograms, WhatTheWindowOpensForItsOwnerRunsAsTheOwnerStartedIt) {
    Station station;
    // The owner's program for links, pictures, folders and packages: a stand-in on PATH that
    // writes down the umask and environment it was started with.
    const fs::path records = station.dir / "opened", tools = station.dir / "bin";
    fs::create_directories(records);
    fs::create_directories(tools);
    write_file(tools / "owners-opener", "#!/bin/sh\n{ echo \"umask=$(umask)\"; env; } >\"" + records.string() +
                                            "/$$.tmp\" && mv \"" + records.string() + "/$$.tmp\" \"" +
                                            records.string() + "/$$.txt\"\n");
    fs::permissions(tools / "owners-opener", fs::perms::owner_all);
    const std::string kinds[] = {"x-scheme-handler/https", "image/png", "inode/directory",
                                 "application/vnd.debian.binary-package"};
    std::string types, defaults = "[Default Applications]\n";
    for (const auto& kind : kinds) {
        types += kind + ";";
        defaults += kind + "=owners-opener.desktop\n";
    }
    fs::create_directories(station.dir / "data" / "applications");
    write_file(station.dir / "data" / "applications" / "owners-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Owner's opener\nExec=owners-opener %u\nMimeType=" + types + "\n");
    fs::create_directories(station.dir / "config");
    write_file(station.dir / "config" / "mimeapps.list", defaults);
    ScopedEnv path("PATH", tools.string() + ":" + std::getenv("PATH")),
        data("XDG_DATA_HOME", (station.dir / "data").string()), no_gl("GDK_GL", std::nullopt),
        own("OWNERS_OWN", std::string("kept"));

    // The owner's start, then the window's own umask and environment.
    const mode_t owners = ::umask(022);
    keep_station_private();
    App app;
    app.use_desktop(std::make_unique<OpeningDesktop>());
    app.supervisor().set_engine_program(bin("morlith"));
    start_window(app, {station.session_file});
    EXPECT_EQ(std::string(std::getenv("GDK_GL") ? std::getenv("GDK_GL") : ""), "disable");

    // Only the stand-in is started, never a program of this machine's.
    for (const auto& kind : kinds) {
        GAppInfo* chosen = g_app_info_get_default_for_type(kind.c_str(), FALSE);
        ASSERT_TRUE(chosen) << kind;
        EXPECT_STREQ(g_app_info_get_id(chosen), "owners-opener.desktop") << kind;
        g_object_unref(chosen);
    }
    gtk_button_clicked(GTK_BUTTON(app.pages().area().about_link));
    write_file(station.dir / "map.png", "\x89PNG\r\n\x1a\n");
    std::string error;
    EXPECT_TRUE(images_gui::ImagesTab::opener((station.dir / "map.png").string(), nullptr, error)) << error;
    EXPECT_TRUE(owner_programs::open(uri_of(station.dir / "work"), error)) << error;
    write_file(station.dir / "morlith_9.9_amd64.deb", "!<arch>\n");
    EXPECT_TRUE(owner_programs::open(uri_of(station.dir / "morlith_9.9_amd64.deb"), error)) << error;
    auto opened = [&] {
        std::vector<std::string> texts;
        for (const auto& e : fs::directory_iterator(records))
            if (e.path().extension() == ".txt") texts.push_back(read_file(e.path()));
        return texts;
    };
    EXPECT_TRUE(eventually([&] { return opened().size() == 4; }, std::chrono::seconds(60))) << opened().size();
    for (const auto& text : opened()) {
        EXPECT_NE(text.find("umask=0022\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nOWNERS_OWN=kept\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("GDK_GL="), std::string::npos) << text;
    }
    ::umask(owners);
}

}  // namespace
