// The launch recorder (ShellExecuteW and process creation: a known program opens its window
// after its delay) and the system's message table.
#include <algorithm>
#include <map>
#include <utility>

#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

using detail::file_name_part;
using detail::lower_units;
using detail::to_units;
using support::err;

namespace {

// ShellExecuteW signals success by a value above 32. The started flag in shell_execute is derived
// from that same limit, so this constant has to stay above it.
constexpr std::intptr_t kShellExecuteStarted = 42;
constexpr std::intptr_t kShellFileNotFound = 2;  // SE_ERR_FNF

// Compares with a lower-case suffix, so callers pass names already lowered: "notepad.exe" becomes
// "notepad". The size test leaves a name that is nothing but ".exe" as it is.
std::u16string without_exe(std::u16string name) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, u".exe") == 0) name.resize(name.size() - 4);
    return name;
}

// Call with the state locked and use the result only while the lock lasts: it points into
// state.programs, which install_program can grow. When several programs match, the one installed
// first wins.
const Program* find_program(const detail::State& state, std::u16string_view file) {
    const std::u16string wanted = lower_units(file);
    const std::u16string wanted_name = without_exe(file_name_part(wanted));
    for (const Program& p : state.programs) {
        const std::u16string path = lower_units(to_units(p.executable_path));
        if (wanted == path) return &p;
        // A bare name is found through the system's search; a path must be the program's own.
        if (wanted.find_first_of(u"\\/:") != std::u16string::npos) continue;
        // The program's name and its executable's file name both count. For a path ending in
        // "\notepad.exe", the requests "Notepad" and "NOTEPAD.EXE" both reduce to "notepad" and
        // match.
        if (wanted_name == lower_units(to_units(p.name)) || wanted_name == without_exe(file_name_part(path))) return &p;
    }
    return nullptr;
}

void start(detail::State& state, const Program& program) {
    // The process is registered at once, before the delay has passed, so it can be opened by id
    // while its window is still pending. With id 0 there is no process to register.
    if (program.process_id != 0) state.processes[program.process_id].executable_path = to_units(program.executable_path);
    state.pending.push_back(detail::PendingLaunch{runtime::clock().now() + program.delay, program});
}

}  // namespace

std::intptr_t Desktop::shell_execute(Hwnd, std::u16string_view verb, std::u16string_view file,
                                     std::u16string_view parameters, std::optional<std::u16string>, ShowCommand) {
    auto lock = state_->lock();
    LaunchEntry entry;
    entry.time = runtime::clock().now();
    entry.via = LaunchVia::shell_execute;
    entry.verb = std::u16string(verb);
    entry.file = std::u16string(file);
    entry.parameters = std::u16string(parameters);
    std::intptr_t result = kShellFileNotFound;
    // An injected code takes precedence: the lookup is skipped and nothing is queued, even for an
    // installed program.
    if (state_->shell_execute_failure) {
        result = *state_->shell_execute_failure;
    } else if (const Program* program = find_program(*state_, file)) {
        start(*state_, *program);
        result = kShellExecuteStarted;
    }
    // 42 records a started launch and 2 a failed one; the entry is kept either way.
    entry.started = result > 32;
    state_->launches.push_back(std::move(entry));
    return result;
}

support::Result<SpawnedProcess, Error> Desktop::create_process(std::u16string_view program_name,
                                                                const std::vector<std::u16string>& arguments) {
    auto lock = state_->lock();
    LaunchEntry entry;
    entry.time = runtime::clock().now();
    entry.via = LaunchVia::create_process;
    entry.file = std::u16string(program_name);
    entry.arguments = arguments;
    std::optional<std::uint32_t> failure = state_->create_process_failure;
    const Program* program = failure ? nullptr : find_program(*state_, program_name);
    // From here on failure is empty exactly when program is set, which is what lets the code after
    // the early return dereference program.
    if (!failure && !program) failure = win32_error::file_not_found;
    entry.started = !failure;
    // Recorded before the early return, so that refused launches show up in launches() too.
    state_->launches.push_back(std::move(entry));
    if (failure) return err(Error::from_win32(*failure));

    start(*state_, *program);
    SpawnedProcess spawned;
    spawned.process_id = program->process_id;
    spawned.process = state_->next_kernel_handle;
    // Both handles come from one counter: if it stands at 100, the process gets 100, the thread
    // 104, and the next caller 108. Each has its own table entry and is closed separately.
    spawned.thread = state_->next_kernel_handle + 4;
    state_->next_kernel_handle += 8;
    state_->kernel_handles.emplace(spawned.process, program->process_id);
    state_->kernel_handles.emplace(spawned.thread, program->process_id);
    return spawned;
}

std::optional<std::u16string> Desktop::format_message(HResult code) {
    // The system's own texts for the codes the simulator produces; UI Automation's codes have
    // no entry in the system's table.
    static const std::map<std::uint32_t, std::u16string> kMessages = {
        {0x00000000u, u"The operation completed successfully."},
        {0x80004005u, u"Unspecified error"},
        {0x80004002u, u"No such interface supported"},
        {0x80004003u, u"Invalid pointer"},
        {0x80070057u, u"The parameter is incorrect."},
        {0x80070005u, u"Access is denied."},
        {0x8007000Eu, u"Not enough memory resources are available to complete this operation."},
        {0x80070002u, u"The system cannot find the file specified."},
        {0x80070006u, u"The handle is invalid."},
        {0x80070490u, u"Element not found."},
        {0x80070520u, u"A specified logon session does not exist. It may already have been terminated."},
        {0x80070578u, u"Invalid window handle."},
        {0x80010106u, u"Cannot change thread mode after it is set."},
        {0x8001010Eu, u"The application called an interface that was marshalled for a different thread."},
        {0x800401F0u, u"CoInitialize has not been called."},
        {0x80040154u, u"Class not registered"},
    };
    // The keys are unsigned, so a failure code held as a negative signed number has to be
    // converted before the lookup.
    auto it = kMessages.find(static_cast<std::uint32_t>(code));
    if (it == kMessages.end()) return std::nullopt;
    return it->second;
}

void Desktop::install_program(Program program) {
    auto lock = state_->lock();
    state_->programs.push_back(std::move(program));
}

// The code stays in force for later calls until nullopt clears it.
void Desktop::fail_shell_execute(std::optional<std::intptr_t> code) {
    auto lock = state_->lock();
    state_->shell_execute_failure = code;
}

void Desktop::fail_create_process(std::optional<std::uint32_t> win32_code) {
    auto lock = state_->lock();
    state_->create_process_failure = win32_code;
}

std::vector<LaunchEntry> Desktop::launches() const {
    auto lock = state_->lock();
    return state_->launches;
}

// The due time is fixed here, from the clock at registration. The running number keeps the order
// in which actions were added, which tells apart two that fall due at the same instant.
void Desktop::after(runtime::Duration delay, std::function<void()> action) {
    auto lock = state_->lock();
    state_->timed.push_back(detail::TimedAction{runtime::clock().now() + delay, state_->next_timed++, std::move(action)});
}

}  // namespace kelo::sim::desktop
