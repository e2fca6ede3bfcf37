#include "commands/command_table.hpp"

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"

namespace kelo::commands {

using enum RunsOn;

const std::array<CommandInfo, 42> kCommands = {{
    {"get_platform_capabilities", Main},
    {"check_api_key", Runtime},
    {"get_machine_fingerprint", Main},
    {"secure_load_refresh_token", Main},
    {"secure_store_refresh_token", Main},
    {"secure_clear_refresh_token", Main},
    {"get_windows", Runtime},
    {"capture_window_screenshot", Runtime},
    {"wait_for_exact_pms", Runtime},
    {"connect_to_exact", Runtime},
    {"check_exact_status", Runtime},
    {"kelo_connect_get_config", Main},
    {"kelo_connect_set_base_url", Runtime},
    {"kelo_connect_ping", Runtime},
    {"kelo_connect_health", Runtime},
    {"kelo_connect_get_patient_detail", Runtime},
    {"kelo_connect_get_patient_appointments", Runtime},
    {"kelo_connect_search_appointments", Runtime},
    {"kelo_connect_get_appointment", Runtime},
    {"kelo_connect_get_appointment_treatment_notes", Runtime},
    {"kelo_connect_write_appointment_treatment_note", Runtime},
    {"kelo_connect_write_debug_snapshot", Main},
    {"start_workflow", Runtime},
    {"cancel_workflow", Runtime},
    {"respond_to_prompt", Runtime},
    {"execute_system_workflow", Runtime},
    {"match_system_command", Runtime},
    {"get_workflow_match_result", Runtime},
    {"get_system_workflows", Runtime},
    {"get_trigger_patterns", Runtime},
    {"parse_command", Runtime},
    {"voice_stt_start", Runtime},
    {"voice_stt_send_pcm", Runtime},
    {"voice_stt_stop", Runtime},
    {"execute_task", Runtime},
    {"set_target_window", Runtime},
    {"initialize_agent", Runtime},
    {"get_uia_tree", Runtime},
    {"get_agent_status", Runtime},
    {"pause_agent", Runtime},
    {"resume_agent", Runtime},
    {"stop_agent", Runtime},
}};

namespace {

constexpr std::string_view kTarget = "kelo_lib::registry";

const CommandInfo& table_entry(std::string_view name, RunsOn runs_on) {
    for (const auto& c : kCommands) {
        if (c.name == name) {
            if (c.runs_on != runs_on) break;
            return c;
        }
    }
    log::error(kTarget, "Command {} is not in the table with that thread", name);
    std::abort();
}

// A command whose allocation failed says so in words, not as the allocator's "std::bad_alloc".
std::string out_of_memory_text() { return std::string("Command task failed: ") + std::string(runtime::kOutOfMemoryText); }

void send(const framework::Reply& reply, Outcome outcome) {
    if (outcome) {
        reply.resolve(std::move(outcome).value());
    } else {
        reply.reject(std::move(outcome).error());
    }
}

// One runtime command's task to its reply. `body` is kept with the task: a body's task may use
// the body's captures. Takes everything by value: the coroutine outlives the dispatch that
// started it.
runtime::Task<void> run_task(std::shared_ptr<const RuntimeBody> body, runtime::Task<Outcome> task, Args args,
                             framework::Reply reply) {
    // The task runs on a strand of its own, and starts within this handler: what is posted to the
    // strand now runs once the body first waits, its arguments decoded by then. The request's
    // document goes there rather than living as long as the command runs.
    auto strand = co_await boost::asio::this_coro::executor;
    auto drop = [args = std::move(args)]() mutable { args.drop_document(); };
    boost::asio::post(strand, std::move(drop));
    Outcome outcome = support::err(std::string("Command task failed"));
    try {
        outcome = co_await std::move(task);
    } catch (const std::bad_alloc&) {
        outcome = support::err(out_of_memory_text());
    } catch (const std::exception& e) {
        outcome = support::err(std::string("Command task failed: ") + e.what());
    }
    (void)body;
    send(reply, std::move(outcome));
}

}  // namespace

void Registry::add(std::string_view name, MainBody body) {
    const auto& info = table_entry(name, Main);
    entries_[info.name] = Entry{Main, std::move(body), {}};
}

void Registry::add(std::string_view name, RuntimeBody body) {
    const auto& info = table_entry(name, Runtime);
    entries_[info.name] = Entry{Runtime, {}, std::move(body)};
}

bool Registry::invoke(const framework::App& app, framework::Invocation&& invocation, runtime::Runtime& rt) const {
    const auto it = entries_.find(invocation.cmd);
    if (it == entries_.end()) return false;
    const Entry& entry = it->second;
    Args args(std::move(invocation.cmd), std::move(invocation.body), std::move(invocation.held));
    if (entry.runs_on == Main) {
        // The body runs on the event loop. Its request's document, which can take seconds to free,
        // is freed off it once the body is done, even when it throws. Any exception other than an
        // allocation failure goes on to the host, which words it.
        struct FreedOffLoop {
            const framework::App& app;
            Args& args;
            ~FreedOffLoop() { app.free_off_loop(std::move(args)); }
        } freed{app, args};
        auto outcome = [&]() -> Outcome {
            try {
                return entry.main(app, args);
            } catch (const std::bad_alloc&) {
                return support::err(out_of_memory_text());
            }
        }();
        send(invocation.reply, std::move(outcome));
    } else {
        auto body = std::make_shared<const RuntimeBody>(entry.task);
        // A copy shares the request's document, which the task drops once the body has read it.
        Args held = args;
        std::optional<runtime::Task<Outcome>> task;
        try {
            task.emplace((*body)(app, std::move(args)));
        } catch (const std::bad_alloc&) {
            send(invocation.reply, support::err(out_of_memory_text()));
            app.free_off_loop(std::move(held));
            return true;
        } catch (const std::exception& e) {
            send(invocation.reply, support::err(std::string("Command task failed: ") + e.what()));
            app.free_off_loop(std::move(held));
            return true;
        }
        rt.spawn(run_task(std::move(body), std::move(*task), std::move(held), std::move(invocation.reply)));
    }
    return true;
}

}  // namespace kelo::commands
