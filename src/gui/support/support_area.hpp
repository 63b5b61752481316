#pragma once
// State of the support services in the window: sending diagnostics, diagnostic mode, the
// Update button, the per-user receiver service and the phone-app panel. The shell's
// support actions alone touch it, on the main loop.
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "gui/support/update_check.hpp"

namespace support_gui {

struct SupportArea {
    // Sending diagnostics (Logs tab).
    GtkWidget* send_button = nullptr;
    GtkWidget* send_status = nullptr;
    bool sending = false;
    std::string note;

    // Diagnostic mode (Logs tab).
    GtkWidget* diag_check = nullptr;
    GtkWidget* diag_status = nullptr;

    // Updates (the tab bar's Update button).
    GtkWidget* update_button = nullptr;
    std::optional<update_check::Release> update_release;
    std::string update_announced;
    bool update_downloading = false;
    std::filesystem::path installer_path;
    update_check::Release installer_release;  // what the installer must still be when opened
    guint update_first_timer = 0, update_timer = 0;

    // The per-user receiver service ("UNATTENDED" card, Settings tab).
    bool user_service_active = false;
    bool old_service = false;
    GtkWidget* service_card = nullptr;
    GtkWidget* service_status = nullptr;
    GtkWidget* activity_button = nullptr;
    GtkWidget* boot_button = nullptr;

    // The phone-app panel ("PHONE APP" card, Settings tab).
    enum class PhoneJob { start = 0, restart = 1, stop = 2 };
    GtkWidget* phone_card = nullptr;
    GtkWidget* phone_start_check = nullptr;
    GtkWidget* phone_port_spin = nullptr;
    GtkWidget* phone_token_entry = nullptr;
    GtkWidget* phone_status_label = nullptr;
    GtkWidget* phone_host_label = nullptr;
    guint phone_port_timer = 0;
    bool phone_job_running = false;
    bool phone_job_waiting = false;
    PhoneJob phone_job_next = PhoneJob::start;
};

}  // namespace support_gui
