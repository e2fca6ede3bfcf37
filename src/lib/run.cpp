#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "commands/agent/session.hpp"
#include "commands/workflow.hpp"
#include "config/api_keys.hpp"
#include "config/deployment.hpp"
#include "exact/detector.hpp"
#include "framework/ipc_host.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/config.hpp"
#include "kelo_connect/health.hpp"
#include "lib/all_commands.hpp"
#include "lib/dotenv.hpp"
#include "lib/logging.hpp"
#include "lib/process_limits.hpp"
#include "lib/usage_meter.hpp"
#include "runtime/runtime.hpp"
#include "log/log.hpp"
#include "sim/desktop/desktop.hpp"
#include "sim/exact/default_desktop.hpp"
#include "support/own_file.hpp"
#include "system/fingerprint.hpp"
#include "voice_stt/session_store.hpp"
#include "workflow/catalogue/builtin_actions.hpp"
#include "workflow/catalogue/catalogue.hpp"
#include "workflow/engine/custom_action.hpp"
#include "workflow/engine/sub_workflow.hpp"
#include "workflow/execution_state.hpp"

namespace kelo {
namespace {

constexpr std::string_view kTarget = "kelo_lib";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    log::error(kTarget, "{}", message);
    std::fprintf(stderr, "fatal error: %s\n", message.c_str());
    std::exit(101);
}

// Builds the context on a thread of its own with an 8 MiB stack, and waits for it.
framework::Context build_context_on_large_stack() {
    struct Job {
        std::optional<framework::Context> context;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->context = lib::application_context();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "failed to build the application context: %s\n", e.what());
                std::_Exit(101);
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

}  // namespace

framework::Context lib::application_context() {
    framework::Context context;
    context.identifier = "app.kelo.desktop";
    context.product_name = "Kelo";

    framework::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Kelo";
    main.width = 1080;
    main.height = 750;
    main.decorations = false;  // the web interface draws its own title bar
    context.windows.push_back(std::move(main));

    const auto& deployment = config::deployment();
    context.updater.endpoint = deployment.updater_endpoint;
    context.updater.public_key = deployment.updater_public_key;
    context.updater.install_mode = "passive";
    return context;
}

framework::Builder lib::configure_framework() {
    // The start-up checks and the state objects they build, in their order.
    auto workflows = std::make_shared<commands::workflow::WorkflowState>();
    log::info(kTarget, "Workflow system initialized with {} system workflows", workflows->size());
    if (exact::detector::find_exact_window()) log::info(kTarget, "Exact PMS detected");
    else log::warn(kTarget, "Exact PMS not running - some features will be unavailable");
    auto executions = std::make_shared<workflow::context::WorkflowExecutionState>();
    auto custom_actions = std::make_shared<workflow::engine::CustomActionTable>();
    workflow::registry::register_builtin_actions(*custom_actions);
    auto sub_workflows = std::make_shared<workflow::engine::SubWorkflowTable>(&workflow::registry::find_workflow);

    // The connector client: settings file, else environment, else the default address.
    auto connector = std::make_shared<kelo_connect::KeloConnectClient>(kelo_connect::KeloConnectClient::create());

    framework::Builder builder;
    builder.single_instance(&run::on_second_instance).fs().opener().process().updater();
    // The managed state objects are registered here, in their order.
    builder.manage(commands::agent::AgentManager::create());
    builder.manage(std::move(workflows));
    builder.manage(std::move(executions));
    builder.manage(std::move(custom_actions));
    builder.manage(std::move(sub_workflows));
    builder.manage(std::move(connector));
    builder.manage(std::make_shared<voice_stt::VoiceSttState>());
    builder.setup(&run::setup).invoke_handler(&lib::invoke_handler);
    return builder;
}

support::Result<void, std::string> run::setup(framework::App& app) {
    // Only the instance that keeps the files gets here (a second launch has handed over): what
    // saves cut short by a kill left beside them goes now.
    support::remove_leftover_temporaries(kelo_connect::config::settings_file_path());
    support::remove_leftover_temporaries(app.app_data_dir() / system::fingerprint::kInstallIdFileName);
    sim::desktop::remove_state_leftovers(sim::desktop::default_state_folder());
    // The usage-seconds meter: a detached thread that samples the active-run count.
    if (auto executions = app.state<workflow::context::WorkflowExecutionState>()) {
        try {
            std::thread(&lib::usage_flush_loop, app, executions->active_count()).detach();
        } catch (const std::system_error& e) {
            fatal(std::string("failed to spawn the usage-seconds thread: ") + e.what());
        }
    }
    // The connector health monitor: first probe at once, then one per health interval.
    if (auto connector = app.state<kelo_connect::KeloConnectClient>()) {
        runtime::global().spawn(kelo_connect::health::run_health_monitor(app, *connector));
    }
    return {};
}

void run::on_second_instance(framework::App app, std::vector<std::string>, std::string) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
}

int run() {
    // Before any thread starts: a Ctrl-C during start-up then ends the program once its event
    // loop runs, with every window closed and the socket removed.
    framework::hold_stop_signals();
    lib::process_limits::tune_allocator();
    auto open_files = lib::process_limits::raise_open_file_limit();

    // Logging does not exist yet: the .env line is printed (and a refusal logged once it does).
    const auto env = lib::dotenv::load_from_current_folder();
    if (env.loaded) std::cout << "Loaded runtime .env from: " << env.loaded->string() << std::endl;

    auto folder = lib::logging::init();
    if (!folder) fatal("failed to open the log file: " + folder.error());
    lib::logging::log_banner(*folder);
    if (env.ignored) {
        log::warn(kTarget, "Ignoring .env file {}: {}", env.ignored->file.string(),
                  support::reason_with_mend(env.ignored->reason, env.ignored->file));
        config::set_ignored_env_file(config::IgnoredEnvFile{env.ignored->file, env.ignored->reason});
    }
    if (!open_files) log::warn(kTarget, "Cannot raise the open-file limit: {}", open_files.error());
    else if (open_files->now != open_files->before)
        log::info(kTarget, "Open-file limit raised from {} to {}", open_files->before, open_files->now);

    // The desktop this program drives: on this machine the simulated one, with Exact on it.
    if (auto desktop = sim::exact::install_default_desktop(); !desktop) fatal(desktop.error());

    // The runtime before the first HTTP client: what is made goes at exit in the reverse order,
    // so the clients' network threads, whose transfers resume the runtime's coroutines, are
    // stopped and joined before its io_context goes, and its blocking jobs still find the desktop.
    (void)runtime::global();
    auto builder = lib::configure_framework();
    auto context = build_context_on_large_stack();
    auto app = builder.build(std::move(context));
    if (!app) {
        if (app.error().kind == framework::BuildErrorKind::HandedOver) return 0;
        fatal("error while running the application: " + app.error().message);
    }
    return framework::Builder::run(*app);
}

}  // namespace kelo
