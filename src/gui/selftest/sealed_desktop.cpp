/*
 * Answers the window's prompts in code, so a scenario runs on without a user: an error becomes an
 * exception, a question takes its yes path. seal() installs this desktop once per app and hands
 * back the same one afterwards.
 */
#include "gui/selftest/sealed_desktop.hpp"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "gui/shell/app.hpp"

namespace selftest {

void SealedDesktop::error(GtkWindow*, const std::string& message, std::function<void()>) {
    throw std::runtime_error(message);
}

bool SealedDesktop::alert(GtkWindow*, const std::string&) {
    return false;
}

void SealedDesktop::warning(GtkWindow*, const std::string&, std::function<void()> read) {
    if (read) read();
}

void SealedDesktop::confirm(GtkWindow*, const std::string&, std::function<void()> yes,
                            std::function<void()>) {
    if (yes) yes();
}

void SealedDesktop::ask(GtkDialog* dialog, int, std::function<void(bool)> answer) {
    // The dialog is gone before the answer runs, so the callback must not read its widgets.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (answer) answer(true);
}

int SealedDesktop::interface_size() const {
    const char* v = std::getenv("MORLITH_TEST_INTERFACE_SIZE");
    return v ? std::atoi(v) : 0;
}

SealedDesktop& seal(App& app) {
    if (auto* sealed = dynamic_cast<SealedDesktop*>(&app.desktop())) return *sealed;
    auto made = std::make_unique<SealedDesktop>();
    // Taken before the move: the app owns the object from then on.
    SealedDesktop& sealed = *made;
    app.use_desktop(std::move(made));
    return sealed;
}

}  // namespace selftest
