// --self-test-discovery, first group: listing notes, the engine bookkeeping, the USB
// arrival filter and the private values kept out of reports.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/discovery_notes.hpp"
#include "gui/shell/self_test_port.hpp"
#include "vellix/settings/secret_scrub.hpp"

namespace {

using harness::require;

// Flattens each note to "device|text", so one equality covers content, order and count; a note
// without a device starts with the bar, as in "|Second line.".
std::vector<std::string> written(const std::vector<DiscoveryNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.device + "|" + n.text);
    return out;
}

void listing_notes() {
    const std::string in_use =
        "The RX-888 is in use by another program or by a running Morlith receiver. Close other SDR "
        "programs and press "
        "Refresh receivers.";
    const std::string sdrplay =
        "SDRplay receivers could not be listed (Service not responding). Restart the PC, then "
        "press Refresh receivers.";
    const std::string none =
        "No receiver found. Plug the RX-888 into a USB 3 port (usually blue), wait a few seconds "
        "and press Refresh "
        "receivers.";
    // Twelve lines go in and six notes must come out. Dropped are the receiver row, the two lines
    // that do not begin with "note:", the repeat of the driver text and the two notes with no
    // text. Carriage returns and extra blanks around a note must not reach the result.
    const std::string listing =
        "0: RSP1 serial=ONE available=1\r\n"
        "note: RX-888: The RX-888 needs its USB driver.\r\n"
        "  note:   Second line.\n"
        "RX-888 note: not one\n"
        "note: RX-888: The RX-888 needs its USB driver.\n"
        "note: \n"
        "note: RX-888:   \n"
        "RX-888 problem (busy): stderr is not a note\n"
        "note: RX-888: " +
        in_use +
        "\n"
        "note: SDRplay: " +
        sdrplay +
        "\n"
        "note: " +
        none +
        "\n"
        "note: RX-888 two words: kept whole\n";
    const auto notes = discovery_notes(listing);
    // A device is split off only when a single word stands before the colon: "RX-888 two words:
    // kept whole" therefore stays whole, with an empty device.
    require(written(notes) == std::vector<std::string>{"RX-888|The RX-888 needs its USB driver.",
                                                       "|Second line.", "RX-888|" + in_use,
                                                       "SDRplay|" + sdrplay, "|" + none,
                                                       "|RX-888 two words: kept whole"},
            "Discovery explanations were not read as written");
    // Notes 0 and 2 both belong to the RX-888, so the device alone must not decide; the text has
    // to tell a busy receiver from a missing driver.
    require(!in_use_note(notes[0]) && in_use_note(notes[2]) && !in_use_note(notes[3]),
            "The RX-888 in-use note was misjudged");
    // This in-use text ends differently from the one above, so recognising it cannot depend on the
    // full sentence.
    const std::string a =
        "0: RSP2 serial=ONE available=1\n"
        "note: RX-888: The RX-888 is in use by another program or by a running Morlith receiver. "
        "Close other SDR programs.\n"
        "note: RX-888: The RX-888 needs its USB driver.\n";
    const std::string b = "note: RX-888: The RX-888 needs its USB driver.\n";
    // The driver text stands in both listings and must come out once. With true, meaning an own
    // RX-888 is running, the in-use note goes as well, which leaves one line; with false it stays,
    // which gives two.
    require(explanations({&a, &b}, true) ==
                std::vector<std::string>{"The RX-888 needs its USB driver."},
            "The own receiver's in-use note was shown");
    require(explanations({&a, &b}, false).size() == 2,
            "Another program's hold on the RX-888 was not shown");
}

// Works on an App of its own with hand-made child records, so the supervisor's answers come from
// the flags set here and no receiver process is started.
void engine_bookkeeping() {
    auto app = std::make_unique<App>();
    selftest::seal(*app);
    launcher::ReceiverProfile rx1, one;
    rx1.serial = "RX1";
    rx1.model = "RX-888 MKII";
    // Only this profile names a backend; the RSP2 profile leaves its values empty and must not be
    // counted as an RX-888.
    rx1.values = {{"backend", "rx888"}};
    one.serial = "ONE";
    one.model = "RSP2";
    for (auto* r : {&rx1, &one}) r->enabled = r->available = r->spot = r->share = true;
    app->pages().area().receivers = {rx1, one};
    // The returned pointer stays good while the child is in the list: a later push may move the
    // unique_ptr, but not the Child it owns. Clearing the list ends that.
    auto child = [&](const std::string& serial) {
        auto c = std::make_unique<Supervisor::Child>();
        c->receiver = serial;
        SelfTestPort::children(app->supervisor()).push_back(std::move(c));
        return app->supervisor().children().back().get();
    };
    // RX1 is enabled and available in its profile, yet without a child it must count neither as
    // running nor as held.
    require(!app->supervisor().own_rx888_running() && !app->supervisor().held_here("RX1"),
            "An RX-888 was taken as running with no receiver");
    child("ONE");
    require(!app->supervisor().own_rx888_running() && app->supervisor().held_here("ONE"),
            "An SDRplay receiver was taken for an RX-888");
    Supervisor::Child* rx = child("RX1");
    // A stop request alone does not free the device: until the child exits it is still running and
    // held here, though no longer owned.
    rx->stop_requested = true;
    require(app->supervisor().own_rx888_running() && app->supervisor().held_here("RX1") &&
                !app->supervisor().owned("RX1"),
            "A stopping RX-888 receiver was taken as gone");
    rx->exited = true;
    require(!app->supervisor().own_rx888_running() && !app->supervisor().held_here("RX1"),
            "An exited RX-888 receiver was taken as running");
    // Frees both children, so rx must not be used from here on.
    SelfTestPort::children(app->supervisor()).clear();
    Supervisor::Child* crashed = child("ONE");
    // The child has exited but its record is still in the list, and that state must already be due
    // a restart.
    crashed->exited = true;
    crashed->config_path = "session-crashed.conf";
    require(restart_due(*crashed),
            "A crashed receiver whose output was still open was not due a restart");
    // Stop has to mark children that have already exited too, not just running ones.
    app->supervisor().mark_stopped();
    require(crashed->stop_requested,
            "Stop did not cover a crashed receiver whose output was still being read");
    // Removes the made-up record before app is destroyed at the end of the function.
    SelfTestPort::children(app->supervisor()).clear();
}

void private_values() {
    struct Row {
        const char* key;
        const char* value;
        // Compared as a list, so order counts: "FN42ab" gives the full value first, then its
        // four-character square. " fn42 " is trimmed, keeps its case and has no shorter form to
        // add. The key decides, not the value: the same "FN42ab" under sample-rate yields nothing,
        // and neither does an empty callsign or an api-key set to "off".
        std::vector<std::string> secrets;
    } rows[] = {{"grid", "FN42ab", {"FN42ab", "FN42"}},
                {"locator", " fn42 ", {"fn42"}},
                {"callsign", "N0CALL", {"N0CALL"}},
                {"show-callsigns", "true", {}},
                {"grid-precision", "6", {}},
                {"phone-token", "123456", {"123456"}},
                {"sample-rate", "FN42ab", {}},
                {"callsign", "", {}},
                {"api-key", "off", {}}};
    for (const auto& r : rows)
        require(vellix::diag::secret_values(r.key, r.value) == r.secrets,
                "Secret values misjudged");
    // The longer value has to be replaced whole; were FN42 replaced first, "FN42ab" would end as
    // "[redacted]ab". Matching ignores case, hence the lower-case fn42.
    require(vellix::diag::redact("FN42ab, FN42 and fn42 seen",
                                 vellix::diag::secret_values("grid", "FN42ab"),
                                 "[redacted]") == "[redacted], [redacted] and [redacted] seen",
            "A grid's square was not redacted");
    bool right = true;
    for (const char* key : {"callsign", "grid", "phone-token", "api-key"})
        right = right && vellix::diag::private_setting(key);
    // These contain "key" or "api" as part of a word, so a plain substring match would wrongly
    // take them as private.
    for (const char* key : {"keyboard", "monkey", "sample-rate", "api-library"})
        right = right && !vellix::diag::private_setting(key);
    require(right, "Private settings misjudged");
    // The two-letter "ab" is passed as a secret but must stay in the text, while N0call and fn42
    // are replaced despite their different case.
    require(
        vellix::diag::redact("N0call at fn42 sent N0CALL; ab stays", {"ab", "FN42", "N0CALL"},
                             "[redacted]") == "[redacted] at [redacted] sent [redacted]; ab stays",
        "Redaction missed a secret");
}

}  // namespace

void discovery_self_test(App& app) {
    listing_notes();
    engine_bookkeeping();
    // The accepted ids cover both letter cases, and an empty id must be turned down.
    require(receiver_arrival("4B4/F1/0") && receiver_arrival("1df7/3050/100") &&
                !receiver_arrival("46d/c52b/1203") && !receiver_arrival(""),
            "USB arrivals misjudged");
    std::cout << "USB arrival filter passed" << std::endl;
    private_values();
    discovery_listings_self_test(app);
}
