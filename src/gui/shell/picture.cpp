/*
 * Takes the window's pixels through GDK and writes them as a PNG; a widget that is not realized
 * has no window and gives false.
 */
#include "gui/shell/picture.hpp"

bool save_window_picture(GtkWidget* widget, const std::string& path, std::string* failure) {
    GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!window) return false;
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(window, 0, 0, gtk_widget_get_allocated_width(widget),
                                   gtk_widget_get_allocated_height(widget));
    if (!picture) return false;
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
    // Only a failed save fills `failure`; the earlier returns leave it as it was.
    if (error) {
        if (failure) *failure = error->message;
        g_error_free(error);
    }
    g_object_unref(picture);
    return saved;
}
