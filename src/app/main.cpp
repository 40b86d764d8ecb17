// Process entry: crash handling and the first trace line, the shared states,
// the command road, the set-up step, then the window (or headless serving)
// until the person closes it.
#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/access_cache.hpp"
#include "app/application.hpp"
#include "app/bridge.hpp"
#include "app/crash.hpp"
#include "app/key_store.hpp"
#include "app/setup.hpp"
#include "app/window_host.hpp"
#include "backup/scheduler.hpp"
#include "calendar/worker.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "crypto/key_relay.hpp"
#include "db/startup.hpp"
#include "platform/deep_link.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/single_instance.hpp"
#include "updater/updater.hpp"

using namespace talvenora;

namespace {

constexpr const char* kHelp =
    "Usage: talvenora [--headless] [--port N] [talvenora:// link]\n"
    "       talvenora --version | --help\n"
    "\n"
    "Talvenora, practice management for medical and dental practices.\n"
    "\n"
    "Options:\n"
    "  --headless   start no window: serve the interface to any browser on this\n"
    "               machine and print TALVENORA_URL=<address> on standard output\n"
    "               (also what happens when there is no display)\n"
    "  --port N     serve on port N, 0 for any free port (default: the port of the\n"
    "               last start when it is free)\n"
    "  --version    print the version and exit\n"
    "  --help       print this help and exit\n"
    "A talvenora:// link is handed to the program already running, if any.\n"
    "\n"
    "Environment:\n"
    "  TALVENORA_KEYRING_MEMORY=1  keep keys in memory only (tests; lost at exit)\n"
    "  TALVENORA_KEYRING_DIR=DIR   keep keys as one private file per entry in DIR\n"
    "  TALVENORA_API_BASE_URL      address of the cloud account service\n"
    "  TALVENORA_MACHINE_ID        machine id for the device id, instead of\n"
    "                              /etc/machine-id (tests)\n"
    "  TALVENORA_DIALOG_SCRIPT     headless runs: a JSON file of answers for the\n"
    "                              file dialogs (tests)\n"
    "  TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY\n"
    "                              the cloud's Ed25519 key for device identity\n"
    "                              assertions, instead of the built-in one (tests)\n"
    "  TALVENORA_BACKUP_SCHEDULER_MS\n"
    "                              pause of the backup scheduler in milliseconds,\n"
    "                              instead of 5 s before the first pass and 60 s\n"
    "                              between passes (tests)\n"
    "  TALVENORA_CALENDAR_SYNC_MS  period of the calendar push worker in\n"
    "                              milliseconds, instead of 60 s (tests)\n"
    "  TALVENORA_LAN_SYNC_TICK_MS  period of LAN sync's discovery announcements\n"
    "                              and coordination passes in milliseconds,\n"
    "                              instead of 5 s and 2 s (tests)\n"
    "  TALVENORA_LAN_SYNC_PORTS=FIRST-LAST\n"
    "                              the ports LAN sync's server may take, instead\n"
    "                              of 41235-41300 (tests)\n"
    "  TALVENORA_UPDATE_PUBKEY     the minisign key that update packages must be\n"
    "                              signed with, instead of the built-in one; read\n"
    "                              only while the cloud address is on this\n"
    "                              computer (tests)\n"
    "\n"
    "Data: $XDG_DATA_HOME/com.quill-fen.talvenora (~/.local/share/...). State,\n"
    "and the keys when no desktop credential store can be reached:\n"
    "$XDG_STATE_HOME/com.quill-fen.talvenora (~/.local/state/...).\n";

// How long the orderly end may take. It waits for the calls in flight and
// then for every worker thread, and a command may wait on what never answers
// (a file system that hangs) or work for hours (hashing a file of terabytes):
// once the bound has passed, the program ends without them. Every file the
// program writes is written aside and moved into place, and the database
// keeps its journal, so such an end leaves what a power cut would: nothing
// half-written.
constexpr auto kStopBound = std::chrono::seconds(10);

// Runs `end` on a thread of its own unless it is let go within kStopBound.
// `end` ends the process.
class StopBound {
public:
    explicit StopBound(std::function<void()> end)
        : thread_([this, end = std::move(end)] {
              std::unique_lock lock(mutex_);
              if (let_go_cv_.wait_for(lock, kStopBound, [this] { return let_go_; })) return;
              lock.unlock();
              end();
          }) {}
    ~StopBound() {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        let_go_cv_.notify_all();
        thread_.join();
    }
    StopBound(const StopBound&) = delete;
    StopBound& operator=(const StopBound&) = delete;

private:
    std::mutex mutex_;  // guards let_go_
    std::condition_variable let_go_cv_;
    bool let_go_ = false;
    std::thread thread_;  // last: it starts once the members above exist
};

// --version and --help answer and end the process before anything starts.
bool answered_at_once(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") {
            std::printf("talvenora %s\n", TALVENORA_VERSION);
            return true;
        }
        if (a == "--help") {
            std::fputs(kHelp, stdout);
            return true;
        }
    }
    return false;
}

struct Options {
    bool headless = false;
    int port = -1;  // -1: the port used last time, else any free one
};

bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (!end || *end || p < 0 || p > 65535) {
                std::fprintf(stderr, "talvenora: --port takes a number from 0 to 65535\n");
                return false;
            }
            o.port = static_cast<int>(p);
        }
    }
    return true;
}

// TALVENORA_CLOCK_OFFSET_MS moves this process's clock by whole
// milliseconds: a computer whose clock is set wrong, reproduced on one
// machine. Every "now" of the core reads core::Clock, so all of it moves.
void apply_clock_offset() {
    const char* env = std::getenv("TALVENORA_CLOCK_OFFSET_MS");
    if (!env || !*env) return;
    char* end = nullptr;
    const long long ms = std::strtoll(env, &end, 10);
    if (!end || *end) {
        core::log_warn("[init] TALVENORA_CLOCK_OFFSET_MS is not a whole number; the clock is not moved");
        return;
    }
    const auto offset = std::chrono::milliseconds(ms);
    core::Clock::set_source([offset] {
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now() +
                                                                                 offset);
    });
    core::log_warn("[init] the clock runs {} ms from the system's", ms);
}

std::string cloud_api_host() {
    const char* env = std::getenv("TALVENORA_API_BASE_URL");
    std::string url = env && *env ? env : TALVENORA_DEFAULT_API_BASE_URL;
    auto scheme = url.find("://");
    std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    return rest.substr(0, rest.find('/'));
}

std::string maker_domain(const std::string& host) {
    auto dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(dot + 1);
}

// The interface's web storage belongs to its origin, port included: serving on
// the port of the last run keeps what the interface stored (its language, its
// remembered choices) across restarts.
std::filesystem::path last_port_file() {
    return platform::local_app_data_dir() / "interface-port";
}

std::uint16_t last_port() {
    try {
        std::ifstream in(last_port_file());
        long p = 0;
        if (in >> p && p > 0 && p <= 65535) return static_cast<std::uint16_t>(p);
    } catch (const std::exception&) {
        // No remembered port, or an unreadable file: any free port is taken.
    }
    return 0;
}

void remember_port(std::uint16_t port) {
    try {
        platform::write_file_replace(last_port_file(), std::to_string(port) + "\n", 0600);
    } catch (const std::exception& e) {
        core::log_warn("[init] the interface's port is not remembered for the next start: {}", e.what());
    }
}

// The loopback address the interface is served on: one of 127.0.0.0/8 drawn
// once per data folder and kept, so that the interface's origin, and with it
// its web storage (the token included), is no other local server's and stays
// the same across runs.
std::string interface_host() {
    auto file = platform::local_app_data_dir() / "interface-host";
    try {
        std::ifstream in(file);
        std::string kept;
        auto dotted_quad = [](const std::string& text) {
            boost::system::error_code not_one;
            boost::asio::ip::make_address_v4(text.c_str(), not_one);
            return !not_one;
        };
        if (in >> kept && dotted_quad(kept) && kept.rfind("127.", 0) == 0) return kept;
    } catch (const std::exception&) {
        // No kept address: a new one is drawn below.
    }
    auto b = core::random_bytes(3);
    std::string host =
        "127." + std::to_string(1 + b[0] % 254) + "." + std::to_string(b[1]) + "." + std::to_string(1 + b[2] % 254);
    try {
        platform::write_file_replace(file, host + "\n", 0600);
    } catch (const std::exception& e) {
        core::log_warn("[init] the interface's address is not kept for the next start: {}", e.what());
    }
    return host;
}

}  // namespace

int main(int argc, char** argv) {
    if (answered_at_once(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
    app::set_thread_name("main");
    // Everything this process writes holds or describes the practice's data.
    try {
        platform::make_files_private({platform::app_data_dir(), platform::local_app_data_dir()});
    } catch (const std::exception& e) {
        core::log_warn("[init] the data folders could not be checked for private modes: {}", e.what());
    }
    try {
        core::set_trace_folder(platform::temp_dir());
    } catch (const std::exception& e) {
        core::log_warn("[init] no private temporary folder, tracing is off: {}", e.what());
    }
    app::install_crash_handlers();
    runtime::Runtime::set_fault_hook([](const std::string& text) { app::record_panic("<unknown>", text); });

    std::vector<std::string> args(argv, argv + argc);
    core::trace_event("main_entry", app::main_entry_details(args));

    Options options;
    if (!parse_options(argc, argv, options)) return 2;
    apply_clock_offset();
    // A variable set to the empty text names no display either.
    auto names_display = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    bool has_display = names_display("DISPLAY") || names_display("WAYLAND_DISPLAY");
    if (!options.headless && !has_display) {
        core::log_warn("[init] no display found; running headless");
        options.headless = true;
    }

    // Termination signals end the headless server in order.
    platform::block_stop_signals();

    // A second launch hands its arguments (a sign-in URL, say) to the first and ends.
    platform::SingleInstance instance;
    if (!instance.acquire_or_forward(args)) return 0;
    platform::set_launch_deep_links(args);
    // Before anything reads a key: where this data folder's keys are kept.
    core::log_warn("{}", app::choose_key_store());

    app::Application application;
    app::WindowHost window;
    bool window_wanted = !options.headless;
    auto raise_window = [&window] {
        if (window.running()) window.focus();
    };

    std::atomic<bool> restart_requested{false};
    std::atomic<int> exit_code{0};
    auto end_program = [&](int code) {
        exit_code = code;
        if (window.running()) {
            window.close();
        } else {
            platform::request_stop_of_self();
        }
    };
    app::PluginHooks plugin_hooks;
    if (window_wanted) {
        plugin_hooks.dialog = [&window](const std::string& kind, const core::Json& o) {
            return window.dialog(kind, o);
        };
    }
    plugin_hooks.exit = end_program;
    plugin_hooks.restart = [&] {
        restart_requested = true;
        end_program(0);
    };
    application.install_plugins(plugin_hooks);

    // The set-up step: the data is open before the interface can ask for any.
    app::SetupHooks setup_hooks;
    setup_hooks.focus_main_window = raise_window;
    setup_hooks.startup_database_task = [](core::SharedStates& s, core::EventBus& e) {
        db::startup_database_task(s, e);
    };
    setup_hooks.refresh_access_role = [&application] {
        access::refresh_access_role(application.states, application.events);
    };
    setup_hooks.spawn_backup_scheduler = [&application] {
        backup::spawn_backup_scheduler(application.runtime, application.states, application.events,
                                       backup::scheduler_timing());
    };
    setup_hooks.spawn_calendar_sync_worker = [&application] {
        calendar::spawn_calendar_sync_worker(application.runtime, application.states);
    };
    setup_hooks.spawn_key_reconcile_task = [&application] {
        crypto::spawn_key_reconcile_task(application.runtime, application.states);
    };
    auto supervisor = app::setup_app(application.states, application.events, application.runtime, setup_hooks);

    instance.start_listener([&](const std::vector<std::string>& handed, const std::string&) {
        platform::on_second_instance(application.events, raise_window, handed);
    });

    app::BridgeOptions bridge_options;
    try {
        bridge_options.host = interface_host();
    } catch (const std::exception& e) {
        core::log_warn("[init] serving the interface on 127.0.0.1: {}", e.what());
    }
    bridge_options.port = options.port > 0   ? static_cast<std::uint16_t>(options.port)
                          : options.port < 0 ? last_port()
                                             : 0;
    bridge_options.api_host = cloud_api_host();
    bridge_options.maker_domain = maker_domain(bridge_options.api_host);
    app::Bridge bridge(application.dispatcher, application.events, bridge_options);
    bridge.set_plugin_handler(
        [&application](const std::string& name, const core::Payload& p) { return application.call_plugin(name, p); });
    try {
        bridge.start();
    } catch (const std::exception& e) {
        core::log_error("talvenora: {}", e.what());
        return 1;
    }
    if (options.port < 0) remember_port(bridge.port());

    bool served_headless = true;
    if (window_wanted) {
        if (window.start(app::window_binary_path(), bridge.launch_url())) {
            served_headless = false;
            // A termination signal closes the window, which ends the program
            // in order. The waiter is this function's own: once the window
            // has gone (the person closed it) it is woken and joined.
            std::atomic<bool> window_gone{false};
            std::thread signal_waiter([&window, &window_gone] {
                platform::wait_for_stop_signal();
                if (!window_gone.load()) window.close();
            });
            window.wait();
            window_gone = true;
            // SIGTERM is blocked in every thread: sent to the waiter alone, it
            // ends its sigwait and touches nothing else.
            platform::request_stop_of_thread(signal_waiter);
            signal_waiter.join();
        } else {
            core::log_warn("talvenora: the window could not be started; serving headless instead");
        }
    }
    if (served_headless) {
        std::cout << "TALVENORA_URL=" << bridge.launch_url() << std::endl;
        platform::wait_for_stop_signal();
    }
    auto relaunch_if_asked = [&] {
        if (!restart_requested) return;
        // After an installed update the new version starts; otherwise this one again.
        auto updated = updater::relaunch_executable();
        std::string err =
            updated ? platform::exec_program(*updated, args) : platform::exec_self(args);  // only on failure
        core::log_error("talvenora: could not restart: {}", err);
    };
    {
        StopBound bound([&] {
            core::log_error("[shutdown] commands still running after {} s; ending without them",
                            std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count());
            relaunch_if_asked();
            std::_Exit(exit_code);
        });
        bridge.stop();
        instance.stop();
        // Sync ends while the runtime still runs: its sockets are on it.
        application.stop_sync();
        application.runtime.stop();
    }
    relaunch_if_asked();
    return exit_code;
}
