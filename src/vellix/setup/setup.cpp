/*
 * Picks a handler from the first argument, runs it and turns the outcome into an exit code. The
 * handlers share state that outlives the process: the recorded owner, the product entries, the
 * settings file and the installed units. Product entries are changed before the copy to run is
 * chosen, and the service is stopped before it is set up again or removed. A handler gives up by
 * throwing, and the steps it had finished stay done.
 */
#include "vellix/setup/setup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"
#include "vellix/setup/broker.hpp"
#include "vellix/setup/firewall.hpp"
#include "vellix/setup/folder.hpp"
#include "vellix/setup/journal.hpp"
#include "vellix/setup/owner.hpp"
#include "vellix/setup/products.hpp"
#include "vellix/setup/service.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {
namespace fs = std::filesystem;
using namespace vellix::setup;

namespace {

// lstat looks at the name itself, so a link counts as present even when its target is gone.
bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int install(int argc, char** argv) {
    if (tracing()) install_fatal_trace();
    std::string folder = platform::installed::bin_folder().string();
    std::string product = option(argc, argv, "Vellix");
    take_folder();
    // Refused before anything running is stopped.
    check_runnable(folder, read_owner().sid.empty() ? signed_in_user() : read_owner());
    control_service(false);
    stop_brokers();

    // A recorded owner is kept, so installing again does not hand the station to whoever is signed
    // in at the time.
    Owner owner = read_owner();
    if (!owner.sid.empty()) {
        note("station owner: " + owner.name + " (kept)");
    } else {
        owner = signed_in_user();
        if (!owner.sid.empty()) {
            write_owner(owner);
            note("station owner: " + owner.name + " (" + owner.sid + "), who is signed in to this session");
        } else {
            note("no station owner yet: nobody is signed in to this session; the first user to open Vellix "
                 "settings can become it");
        }
    }

    std::string settings = places().data + "/vellix.json";
    // Seeded only when no settings file is there, so an existing choice about sharing is not
    // overwritten. The service account owns the file, so service_ids has to come first.
    if (product == "Morlith" && !present(settings)) {
        uid_t uid;
        gid_t gid;
        service_ids(uid, gid);
        write_file(settings, "{\"sharing\": false, \"sharing_pending\": true}\n", 0600, uid, gid);
        note("sharing waits for Morlith's first start (its one-time notice switches it on)");
    }

    // Recorded before products() is read, so this copy takes part in the comparison. If another
    // product's copy is the newest, its folder goes to apply and this one is registered but not
    // used.
    set_product(product, folder);
    auto [newest_product, copy] = newest(products(), product);
    if (!newest_product.empty() && newest_product != product)
        note("Vellix from " + newest_product + " (" + copy.version + ") is newer than this copy (" + version_text() +
             "): it stays in use");
    setup::apply(newest_product.empty() ? folder : copy.bin, owner);
    if (!problem_steps().empty()) {
        std::string list;
        for (const auto& step : problem_steps()) list += (list.empty() ? "" : ", ") + step;
        note("installed; steps that reported a problem: " + list);
    }
    return 0;
}

int uninstall(int argc, char** argv) {
    std::string product = option(argc, argv, "Vellix");
    take_folder();
    std::string folder = platform::installed::bin_folder().string();
    // Dropping the entry first makes products() return the copies that remain, which decides
    // between full removal and handing over to another copy.
    set_product(product, std::nullopt);
    Copies left = products();
    control_service(false);
    stop_brokers();
    if (left.empty()) {
        control_service(false);
        remove_service();
        firewall(std::nullopt);
        Owner owner = read_owner();
        stay_on_air(folder, owner, false);
        remove_broker(owner);
        note("tasks removed");
        // The flag counts in this branch alone: while another product's copy remains, the shared
        // settings stay even if it is given.
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]) != "--remove-settings") continue;
            // Journalling to the folder is switched off before the tree goes, and the last message
            // bypasses note.
            journal_to_folder(false);
            remove_tree(places().data);
            std::cout << "settings removed\n" << std::flush;
            break;
        }
        return 0;
    }
    auto [remaining, copy] = newest(left, "");
    note("Vellix stays for " + remaining);
    setup::apply(copy.bin, read_owner());
    return 0;
}

// Unsuitable accounts are turned away before the first change, so a refused call leaves the
// current owner and the running service as they were.
int set_owner(int argc, char** argv) {
    if (argc < 3) return 2;
    Owner chosen = owner_of_account(argv[2]);
    if (chosen.sid.empty()) {
        note(std::string("not an account: ") + argv[2]);
        return 2;
    }
    // Root or a system account as owner would hand the network-facing service their group.
    if (!ordinary_account(chosen)) {
        note("not a person's account: " + chosen.name + " (" + chosen.sid +
             "); the station owner is an ordinary account, from id " + std::to_string(first_ordinary_uid()) + " to " +
             std::to_string(last_ordinary_uid()));
        return 2;
    }
    take_folder();
    Owner previous = read_owner();
    write_owner(chosen);
    note("station owner: " + chosen.name + " (" + chosen.sid + ")" +
         (previous.sid.empty() ? std::string() : ", was " + previous.name));
    std::string folder = active_bin();
    secure_folders(chosen);
    // The unit carries the owner's group: written anew when it is installed.
    if (present(places().units + "/" + service_unit)) {
        write_file(places().units + "/" + service_unit, service_unit_text(folder, chosen), 0644);
        // systemd keeps the unit it has loaded until told to reread the files; without this the
        // restart below would still use the old group.
        run_program({places().systemctl, "daemon-reload"});
    }
    register_broker(folder, chosen);
    stay_on_air(folder, chosen, present(platform::stay_on_air_marker().string()));
    // The previous owner may no longer reach the service: their broker goes, and their
    // manager forgets the unit now written for someone else.
    if (!previous.sid.empty() && previous.sid != chosen.sid) {
        stop_brokers(previous.sid);
        reload_user_manager(previous);
    }
    // A running process keeps the group it was started with, so the service needs a full stop and
    // start.
    control_service(false);
    control_service(true);
    // On the air now, not at the new owner's next login.
    run_broker(chosen);
    return 0;
}

int stay(int argc, char** argv) {
    if (argc < 3) return 2;
    take_folder();
    Owner owner = read_owner();
    if (owner.sid.empty()) {
        note("no station owner");
        return 1;
    }
    secure_folders(owner);
    // Exactly "on" switches it on; another word, "On" included, switches it off.
    stay_on_air(active_bin(), owner, std::string(argv[2]) == "on");
    return 0;
}

}  // namespace

// The bound i + 1 < argc skips a trailing --product that has no value. For --install --product
// Morlith, argc is 4, index 2 matches and argv[3] is returned.
std::string option(int argc, char** argv, const std::string& fallback) {
    for (int i = 2; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--product") return argv[i + 1];
    return fallback;
}

// The verb is looked up before anything runs, so an unknown one gives -1 without touching the
// system. Exceptions from a handler end here as a note and 1.
int setup_command(int argc, char** argv) {
    if (argc < 2) return -1;
    const std::string verb = argv[1];
    using Verb = int (*)(int, char**);
    Verb run = nullptr;
    if (verb == "--install") run = install;
    else if (verb == "--uninstall") run = uninstall;
    else if (verb == "--stop-all") run = [](int, char**) { control_service(false); stop_brokers(); return 0; };
    else if (verb == "--start-all")
        run = [](int, char**) {
            control_service(true);
            run_broker(read_owner());
            return 0;
        };
    else if (verb == "--set-owner") run = set_owner;
    else if (verb == "--open-port")
        run = [](int, char**) {
            // Run by the service's units as root at each start and settings change.
            firewall(platform::installed::program(platform::installed::web_sdr_program).string());
            return 0;
        };
    else if (verb == "--stay-on-air") run = stay;
    else return -1;
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        note(verb + ": " + e.what());
        return 1;
    }
}

}  // namespace vellix::setup
