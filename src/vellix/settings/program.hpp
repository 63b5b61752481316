#pragma once
// The settings program: its window holds the settings pages and the diagnostic-mode row.
#include <gtk/gtk.h>

namespace vellix {

// The whole program after its command line: 0 after the window closed, 1 when the
// service cannot be reached.
int settings_program(int argc, char** argv);
// The top-level window once made.
GtkWidget* settings_window();
// The window's "delete-event": asks before unsaved edits are lost; TRUE keeps it open.
gboolean close_prompt(GtkWidget*, GdkEvent*, gpointer);

}  // namespace vellix
