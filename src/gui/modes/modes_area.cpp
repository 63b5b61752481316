/*
 * Gives the area an indicator label that starts out empty.
 */
#include "gui/modes/modes_area.hpp"

namespace modes_gui {

void ModesArea::build() {
    indicator = gtk_label_new("");
}

}  // namespace modes_gui
