/*
 * Reads and edits GLib key files, loading the file afresh on each call and freeing it before
 * returning, with nothing cached in between. The readers turn a missing file, group or key into a
 * default, and saved_bool lets the desktop refuse before activity.ini is touched. edit_key_file
 * goes the other way: it loads what exists, lets the caller change it in memory and replaces the
 * file on disk.
 */
#include "gui/support/choices.hpp"

#include <filesystem>

#include "gui/planner/plan.hpp"
#include "platform/folders.hpp"

namespace support_gui {

std::string activity_path() {
    return launcher::config_path("activity.ini");
}

bool key_file_bool(const std::string& path, const std::string& group, const std::string& key,
                   bool fallback) {
    GKeyFile* file = g_key_file_new();
    bool value = fallback;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        GError* failure = nullptr;
        // FALSE comes back both for a stored false and for a failure, so only the error tells them
        // apart. A value that is not a boolean also ends in the fallback.
        gboolean v = g_key_file_get_boolean(file, group.c_str(), key.c_str(), &failure);
        if (!failure)
            value = v;
        else
            g_error_free(failure);
    }
    g_key_file_unref(file);
    return value;
}

bool saved_bool(const Desktop& desktop, const std::string& group, const std::string& key,
                bool fallback) {
    if (!desktop.keeps_choices()) return fallback;
    return key_file_bool(activity_path(), group, key, fallback);
}

std::string key_file_string(const std::string& path, const std::string& group,
                            const std::string& key) {
    GKeyFile* file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr))
        if (gchar* v = g_key_file_get_string(file, group.c_str(), key.c_str(), nullptr)) {
            value = v;
            g_free(v);
        }
    g_key_file_unref(file);
    return value;
}

std::string edit_key_file(const std::string& path, const std::function<void(GKeyFile*)>& edit) {
    GKeyFile* file = g_key_file_new();
    // A file that does not exist yet leaves the key file empty, so the first edit creates it.
    // Without KEEP_COMMENTS the rewrite would drop the file's comments.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    edit(file);
    platform::create_private_folder(std::filesystem::path(path).parent_path());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    GError* failure = nullptr;
    std::string message;
    if (!g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &failure))
        message = failure && failure->message ? failure->message : "Unknown error";
    if (failure) g_error_free(failure);
    g_free(data);
    g_key_file_unref(file);
    return message;
}

}  // namespace support_gui
