// The engine program `morlith` (and `morlithw`): one receiver per process.
#include "engine/app/engine_main.hpp"
#include "engine/radio/usb/usb_binder_service.hpp"

int main(int argc, char** argv) {
    EngineHooks hooks;
    hooks.usb_service_run = &usb_binder::run_hook;
    hooks.usb_service_install = &usb_binder::install_hook;
    hooks.usb_service_remove = &usb_binder::remove_hook;
    hooks.usb_bind_all = &usb_binder::bind_all_hook;
    return engine_main(argc, argv, hooks);
}
