// Sets up the application: the framework services in order, managed state, the setup hook and
// the IPC command handler; build() then claims the single instance, opens the IPC host, creates
// the context's windows and calls the setup hook.
//
//   auto app = framework::Builder()
//                  .single_instance(on_second_instance)
//                  .fs().opener().process().updater()
//                  .manage(state)
//                  .setup(setup)
//                  .invoke_handler(handler)
//                  .build(context);
//   if (!app) return app.error().kind == BuildErrorKind::HandedOver ? 0 : fail(app.error());
//   return framework::Builder::run(*app);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "support/result.hpp"

namespace kelo::framework {

struct Context {
    std::string identifier;    // names the app data folder
    std::string product_name;
    std::vector<WindowConfig> windows;  // created by build(), in this order
    UpdaterConfig updater;
};

enum class BuildErrorKind {
    HandedOver,  // another instance is running and took our arguments: exit with 0
    Context,     // the context is unusable
    State,       // a type was managed twice
    Ipc,         // the socket or its folder cannot be used
    Window,      // a window of the context could not be created
    Setup,       // the setup hook failed
};

struct BuildError {
    BuildErrorKind kind;
    std::string message;
};

class Builder {
public:
    using SecondInstanceCallback = std::function<void(App, std::vector<std::string> args, std::string cwd)>;
    using SetupHook = std::function<support::Result<void, std::string>(App&)>;
    using InvokeHandler = std::function<bool(const App&, Invocation&&)>;

    // Services, recorded in the order they are added (App::services()). Only the single
    // instance changes what build() does; the others are configuration.
    Builder& single_instance(SecondInstanceCallback callback);
    Builder& fs();
    Builder& opener();
    Builder& process();
    // Without settings, the updater uses the context's.
    Builder& updater(std::optional<UpdaterConfig> settings = std::nullopt);

    // Registered into the app at build; a type given twice fails the build.
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        managed_.emplace_back(typeid(T), std::move(value));
        return *this;
    }

    // Called once during build(), after the windows exist and before any event is handled.
    Builder& setup(SetupHook hook);
    // Called on the event loop's thread for every invocation; false: not a known command.
    Builder& invoke_handler(InvokeHandler handler);

    // What a hand-over sends to the running instance (default: this process's command line).
    Builder& args(std::vector<std::string> args);

    support::Result<App, BuildError> build(Context context);

    static int run(const App& app) { return app.run(); }

private:
    void add_service(std::string name);

    std::vector<std::string> services_;
    SecondInstanceCallback on_second_instance_;
    std::optional<UpdaterConfig> updater_settings_;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> managed_;
    SetupHook setup_;
    InvokeHandler invoke_handler_;
    std::optional<std::vector<std::string>> args_;
};

}  // namespace kelo::framework
