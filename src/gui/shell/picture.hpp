#pragma once
// The window as a PNG picture: what the screenshot run of the program writes.
#include <gtk/gtk.h>

#include <string>

// Saves `window` (its drawable from (0, 0) at its allocated size) as a PNG picture; false
// when no picture could be taken or saved, with the saving's failure in `failure`.
bool save_window_picture(GtkWidget* window, const std::string& path,
                         std::string* failure = nullptr);
