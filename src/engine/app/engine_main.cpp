#include "engine/app/engine_main.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "engine/app/engine_options.hpp"
#include "engine/core/state_paths.hpp"
#include "engine/core/texts.hpp"
#include "engine/app/radio_factory.hpp"
#include "engine/live/control_client.hpp"
#include "platform/folders.hpp"
#include "platform/stop.hpp"
#include "platform/thread.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void unavailable(const std::string& feature) {
    throw std::runtime_error(feature + " is not available yet");
}

extern "C" void on_engine_stop_signal(int) { interrupted.store(1); }

void install_stop_sources() {
    struct sigaction action {};
    action.sa_handler = on_engine_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // Closing the terminal stops the run like Ctrl-C, with the same clean ending.
    ::sigaction(SIGHUP, &action, nullptr);

    // The stop event: the launcher's way to end this engine. A request made before the
    // event exists counts at once.
    platform::StopEvent* event = nullptr;  // lives as long as the process
    if (platform::stop_event_name(static_cast<unsigned long>(::getpid())).empty() ||
        platform::private_runtime_folder().empty()) {
        std::cerr << "Cannot create the stop event; the launcher will stop this receiver another way\n";
    } else {
        event = new platform::StopEvent();
        std::thread([event] {
            platform::name_this_thread("stop-event");
            if (event->wait(std::chrono::milliseconds(-1))) interrupted.store(1);
        }).detach();
    }

    // The end of a piped standard input: the launcher closes it to stop us.
    struct stat st {};
    if (::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) {
        std::thread([event] {
            platform::name_this_thread("stdin-watch");
            char buffer[256];
            for (;;) {
                ssize_t n = ::read(0, buffer, sizeof buffer);
                if (n > 0) continue;
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            // A pipe that ends at once (`true | morlith ...`) stops a replay before it starts:
            // without a word the run looks as if it found nothing.
            // Said before the stop is raised: once it is, the run may end and the process exit
            // before this thread writes. The launcher asks for its stop before it closes the
            // pipe, so an end it asked for is no shell's and needs no hint.
            if (interrupted.load() == 0 && !(event && event->is_set()))
                std::cerr << "Standard input was closed, which stops this engine (run it with </dev/null to keep it "
                             "going)"
                          << std::endl;
            interrupted.store(1);
        }).detach();
    }
}

bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (!fs::exists(b, ec)) return false;
    return fs::equivalent(a, b, ec);
}

void check_iq_file(const Options& o) {
    std::error_code ec;
    if (!fs::is_regular_file(o.iq_file, ec)) throw std::runtime_error("IQ input must be an existing regular file");
    if (!o.wav.empty() && same_file(o.iq_file, o.wav))
        throw std::runtime_error("IQ input and WAV output refer to the same file");
    if (o.wideband && same_file(o.iq_file, o.all_txt))
        throw std::runtime_error("IQ input and ALL.TXT output refer to the same file");
}

// The USB driver-service verbs, on the raw arguments; returns -1 when they do not apply.
int usb_service_command(int argc, char** argv, const EngineHooks& hooks) {
    if (argc < 2) return -1;
    std::string verb = argv[1];
    if (verb.rfind("--", 0) != 0 || verb.find("usb-service") == std::string::npos) return -1;
    int extra = argc - 2;
    std::string message;
    if (verb == "--usb-service" && extra == 2) {
        if (!hooks.usb_service_run) unavailable("The USB driver service");
        return hooks.usb_service_run(argv[2], argv[3]);
    }
    if (verb == "--install-usb-service" && extra == 2) {
        if (!hooks.usb_service_install) unavailable("The USB driver service");
        int code = hooks.usb_service_install(argv[2], argv[3], message);
        (code == 0 ? std::cout : std::cerr) << message << '\n';
        return code;
    }
    if (verb == "--remove-usb-service" && extra == 1) {
        if (!hooks.usb_service_remove) unavailable("The USB driver service");
        int code = hooks.usb_service_remove(argv[2], message);
        (code == 0 ? std::cout : std::cerr) << message << '\n';
        return code;
    }
    std::cerr << verb << " takes a product name" << (verb == "--remove-usb-service" ? "" : " and a log file") << '\n';
    return 2;
}

int run(int argc, char** argv, const EngineHooks& hooks, Daemon& daemon) {
    int usb = usb_service_command(argc, argv, hooks);
    if (usb >= 0) return usb;
    if (argc == 2 && std::strcmp(argv[1], "--bind-usb-receivers") == 0) {
        if (!hooks.usb_bind_all) unavailable("USB driver binding (--bind-usb-receivers)");
        std::string message;
        int code = hooks.usb_bind_all(message);
        std::cout << (message.empty() ? "Every RX-888 and RTL-SDR already has a driver." : message) << '\n';
        return code == 0 ? 0 : 1;
    }

    Options options = parse_options(argc, argv);

    if (!options.audio_command.empty()) {
        std::string reply = audio_request(options.audio_control, options.audio_command, 5000);
        std::cout << reply << '\n';
        return reply.rfind("OK", 0) == 0 ? 0 : 1;
    }
    if (options.help) {
        std::cout << usage();
        return 0;
    }
    if (options.version) {
        std::cout << version_banner();
        return 0;
    }
    if (options.list_frequencies) {
        std::cout << frequency_list(options.modes);
        return 0;
    }
    if (options.kill) return stop_daemon(options);
    if (options.list_devices) {
        list_devices(options);
        return 0;
    }

    if (!options.iq_file.empty()) check_iq_file(options);
    prepare_default_paths(options);
    daemon.start(options);  // a detached daemon forks here, so before any thread starts
    install_stop_sources();

    auto mode_run = options.wideband ? hooks.wideband_run : hooks.legacy_audio_run;
    if (!options.wideband && options.iq_file.empty() && !backend_of(options).audio_mode_refusal.empty())
        throw std::runtime_error(backend_of(options).audio_mode_refusal);
    if (!mode_run)
        unavailable(options.wideband ? "The wideband receiver run (decoder, hybrid and receivers modes)"
                                     : "The legacy audio mode");

    std::cerr << version_banner() << std::flush;
    mode_run(EngineRun{options, daemon, interrupted});
    return 0;
}

}  // namespace

int engine_main(int argc, char** argv, const EngineHooks& hooks) {
    // A closed pipe on standard output or error (`morlith ... | head`) is a failed write,
    // never the end of the run: ALL.TXT and the work folder still need their ending.
    ::signal(SIGPIPE, SIG_IGN);
    adopt_legacy_dirs();
    if (argc <= 1) {
        std::cout << usage();
        return 0;
    }
    Daemon daemon;
    try {
        return run(argc, argv, hooks, daemon);
    } catch (const std::exception& e) {
        daemon.fail(e.what());
        std::cout.flush();
        std::cerr << "Error: " << e.what() << '\n';
        return 1;
    }
}
