/*
 * Compares the configured paths with the defaults and calls prepare_state_folder only when a
 * wideband run keeps the default decode log or a daemon its default log or pid file.
 */
#include <filesystem>
#include <stdexcept>

#include "engine/core/options.hpp"
#include "engine/core/state_paths.hpp"
#include "platform/folders.hpp"
#include "platform/product_folders.hpp"

void prepare_default_paths(const Options& options) {
    bool needed = (options.wideband && options.all_txt == default_state_file(platform::decode_log_name)) ||
                  (options.daemon && (options.log_file == default_state_file("morlith.log") ||
                                      options.pid_file == default_pid_file()));
    if (!needed) return;
    prepare_state_folder();
}
