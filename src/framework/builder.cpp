/*
 * Collects the application's configuration through chained setters and turns it into an App in
 * build(). The setters only store values, so nothing touches the disk or the socket before build()
 * runs. There the checks that need no resources come first, then the instance lock, then the host,
 * and only then windows and the hook, so a launch that hands over ends before it has created any
 * of its own. A failure returns at once, and what was made up to then goes with the locals that
 * own it.
 */
#include "framework/builder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <system_error>

#include <boost/core/demangle.hpp>

#include <fmt/format.h>

#include "framework/app_inner.hpp"
#include "framework/ipc_host.hpp"
#include "framework/ipc_paths.hpp"
#include "framework/single_instance.hpp"
#include "log/log.hpp"

namespace kelo::framework {
namespace {

// How long a launch waits for a running instance that is still starting up.
constexpr auto kClaimPatience = std::chrono::seconds(5);

// Reads the arguments from the kernel, so that no caller has to pass argv in. If the file cannot
// be opened the list is empty.
std::vector<std::string> own_command_line() {
    std::string all;
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) all.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends with a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b".
    // The last NUL puts start at the size, so no extra entry follows.
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string current_folder() {
    // With the error code, a working folder that has been deleted gives an empty string instead of
    // an exception.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

// A name added twice keeps its first place: fs, opener, fs is recorded as fs, opener.
void Builder::add_service(std::string name) {
    if (std::find(services_.begin(), services_.end(), name) == services_.end()) services_.push_back(std::move(name));
}

Builder& Builder::single_instance(SecondInstanceCallback callback) {
    on_second_instance_ = std::move(callback);
    add_service("single-instance");
    return *this;
}

Builder& Builder::fs() {
    add_service("fs");
    return *this;
}

Builder& Builder::opener() {
    add_service("opener");
    return *this;
}

Builder& Builder::process() {
    add_service("process");
    return *this;
}

// A later call replaces the earlier settings, so calling it without any goes back to the
// context's.
Builder& Builder::updater(std::optional<UpdaterConfig> settings) {
    updater_settings_ = std::move(settings);
    add_service("updater");
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
}

support::Result<App, BuildError> Builder::build(Context context) {
    auto fail = [](BuildErrorKind kind, std::string message) { return support::err(BuildError{kind, std::move(message)}); };
    if (context.identifier.empty()) return fail(BuildErrorKind::Context, "the application identifier is empty");
    {
        // Duplicates are refused before the lock or the socket exists, so this failure has nothing
        // to undo.
        std::set<std::type_index> seen;
        for (const auto& [type, value] : managed_) {
            if (!seen.insert(type).second)
                return fail(BuildErrorKind::State, fmt::format("state of type {} is already managed", boost::core::demangle(type.name())));
        }
    }

    auto socket = ipc::socket_path();
    if (auto folder = ipc::ensure_private_folder(socket.parent_path()); !folder) return fail(BuildErrorKind::Ipc, folder.error());

    std::optional<Handover> handover;
    // Without a callback the handover stays empty, and claim_instance() gets no arguments to pass
    // on.
    if (on_second_instance_) handover = Handover{args_.value_or(own_command_line()), current_folder()};
    auto lock = claim_instance(socket, handover, std::chrono::duration_cast<std::chrono::milliseconds>(kClaimPatience));
    if (!lock) {
        if (lock.error().handed_over) {
            log::info(kAppLogTarget, "{} is already running: handed over to it", context.product_name);
            return fail(BuildErrorKind::HandedOver, std::move(lock).error().message);
        }
        return fail(BuildErrorKind::Ipc, std::move(lock).error().message);
    }

    AppSettings settings;
    settings.identifier = context.identifier;
    settings.product_name = context.product_name;
    // The builder's settings replace the context's as a whole; single fields are not merged.
    settings.updater = updater_settings_.value_or(context.updater);
    settings.services = services_;
    settings.invoke_handler = invoke_handler_;
    settings.on_second_instance = on_second_instance_;
    // AppInner can hand out shared pointers to itself only once a shared_ptr owns it, so it is
    // made this way before its callbacks are asked for.
    auto inner = std::make_shared<AppInner>(std::move(settings));

    auto host = IpcHost::listen(socket, inner->host_callbacks());
    if (!host) return fail(BuildErrorKind::Ipc, std::move(host).error());
    // The lock moves in only once the host listens; until then it is a local and goes on an early
    // return.
    inner->attach(std::move(*host), std::move(*lock));
    log::info(kAppLogTarget, "IPC host listening on {}", socket.string());

    App app(inner);
    // State goes in before the windows and the hook, so the hook can already look it up. The
    // result is not checked because duplicate types were ruled out above.
    for (auto& [type, value] : managed_) app.inner().manage(type, value);
    for (auto& window : context.windows) {
        if (auto created = inner->create_window(std::move(window)); !created) return fail(BuildErrorKind::Window, created.error());
    }
    if (setup_) {
        support::Result<void, std::string> done;
        // A hook may fail by returning an error or by throwing a std::exception; both end as a
        // Setup error with its text.
        try {
            done = setup_(app);
        } catch (const std::exception& e) {
            done = support::err(std::string(e.what()));
        }
        if (!done) return fail(BuildErrorKind::Setup, std::move(done).error());
    }
    return app;
}

}  // namespace kelo::framework
