// The receiver configuration's stages of the whole-window validation.
#include "gui/shell/app.hpp"
#include "gui/shell/harness.hpp"
#include "gui/shell/window_validation.hpp"

bool run_setup_stages(App& app, ValidationOutput& out) {
    (void)app;
    return out.fail("The receiver configuration stages of the widget validation are not part of this version of "
                    "Morlith yet.");
}
