/*
 * Opens an address in the user's default program, giving that program the environment and umask
 * this process had when `remember` first ran. `remember` therefore has to come before the process
 * changes either one. `open` picks the handler, builds a launch context from the saved state and
 * launches; without a saved state the child simply inherits the current values.
 */
#include "gui/support/owner_programs.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <mutex>

namespace owner_programs {

namespace {

struct Owner {
    bool known = false;
    mode_t umask = 022;
    gchar** environment = nullptr;
};

Owner& owner() {
    static Owner o;
    return o;
}

// Runs in the new program before it starts: the owner's umask again.
void owner_umask(gpointer) {
    // This runs in the child between fork and exec, so it keeps to one plain system call.
    if (owner().known) ::umask(owner().umask);
}

// The owner's default program for the address.
GAppInfo* program_for(const std::string& uri, std::string& error) {
    GAppInfo* info = nullptr;
    GError* failure = nullptr;
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    // An address without a scheme takes the file branch too, where the handler is found from the
    // file itself.
    if (scheme && g_ascii_strcasecmp(scheme, "file") != 0) {
        info = g_app_info_get_default_for_uri_scheme(scheme);
    } else {
        GFile* file = g_file_new_for_uri(uri.c_str());
        info = g_file_query_default_handler(file, nullptr, &failure);
        g_object_unref(file);
    }
    g_free(scheme);
    // The scheme lookup reports no GError, so its failures get the fixed text.
    if (!info) error = failure && failure->message ? failure->message : "no program opens it";
    if (failure) g_error_free(failure);
    return info;
}

// A launch context whose environment is the owner's, whatever the window set since.
GAppLaunchContext* owner_context() {
    GAppLaunchContext* context = g_app_launch_context_new();
    if (!owner().known) return context;
    gchar** now = g_get_environ();
    // The context starts from the present environment, so names added since must be unset
    // explicitly; the second loop then restores changed or removed ones.
    for (gchar** entry = now; *entry; ++entry) {
        const std::string pair = *entry;
        const std::string name = pair.substr(0, pair.find('='));
        if (!g_environ_getenv(owner().environment, name.c_str()))
            g_app_launch_context_unsetenv(context, name.c_str());
    }
    g_strfreev(now);
    for (gchar** entry = owner().environment; *entry; ++entry) {
        const std::string pair = *entry;
        const auto eq = pair.find('=');
        // Only the first '=' splits the pair: "A=b=c" gives the name "A" and the value "b=c".
        if (eq != std::string::npos)
            g_app_launch_context_setenv(context, pair.substr(0, eq).c_str(),
                                        pair.substr(eq + 1).c_str());
    }
    return context;
}

}  // namespace

void remember() {
    static std::once_flag once;
    std::call_once(once, [] {
        Owner& o = owner();
        // The umask can only be read by setting it, so a strict one stands in until the next line
        // puts the old one back.
        o.umask = ::umask(077);
        ::umask(o.umask);
        o.environment = g_get_environ();
        o.known = true;
    });
}

bool open(const std::string& uri, std::string& error) {
    GAppInfo* info = program_for(uri, error);
    if (!info) return false;
    GAppLaunchContext* context = owner_context();
    GList* uris = g_list_append(nullptr, const_cast<gchar*>(uri.c_str()));
    GError* failure = nullptr;
    bool opened = false;
    if (G_IS_DESKTOP_APP_INFO(info)) {
        opened = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info), uris, context,
                                                           G_SPAWN_SEARCH_PATH, owner_umask,
                                                           nullptr, nullptr, nullptr, &failure);
    } else {
        opened = g_app_info_launch_uris(info, uris, context, &failure);
    }
    if (!opened) error = failure && failure->message ? failure->message : "no program opens it";
    if (failure) g_error_free(failure);
    // The list borrows the text of `uri`, so only its nodes are freed.
    g_list_free(uris);
    g_object_unref(context);
    g_object_unref(info);
    return opened;
}

}  // namespace owner_programs
