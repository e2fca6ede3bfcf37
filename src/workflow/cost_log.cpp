/*
 * Keeps the ledger of finished runs: usage figures are turned into one JSON object, serialised to
 * a single line and appended to a file under the user's data folder. append_cost_log drives it: it
 * stamps the time, has cost_record build the object, resolves the path, creates the folder, then
 * opens, writes and closes. The human-readable log line is built separately and shares only its
 * inputs with the record. No state is held between calls, so the path is resolved and the file
 * opened anew for every run.
 */
#include "workflow/cost_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "support/json.hpp"
#include "support/own_file.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "support/user_folders.hpp"
#include "support/utf.hpp"

namespace kelo::workflow::context {
namespace {

constexpr std::string_view kContextTarget = "kelo_lib::workflow::context";

// Takes the code as an argument so that the caller reads errno right after the failed call, before
// anything else can change it.
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes all of text with as few write calls as the kernel allows: one for a regular file.
support::Result<void, std::string> write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are tried again from the same
            // offset.
            if (errno == EINTR) continue;
            return support::err(errno_text(errno));
        }
        // A short write only moves the offset: if 200 of 300 bytes were taken, the next call
        // starts at byte 200 and asks for the remaining 100.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::filesystem::path cost_log_path() {
    std::filesystem::path base = ".";
    if (auto appdata = support::folder_variable("APPDATA"); appdata && support::is_valid_utf8(*appdata)) base = *appdata;
    return base / "kelo" / "cost.jsonl";
}

nlohmann::ordered_json cost_record(std::string_view timestamp, std::string_view execution_id,
                                   std::string_view workflow_name, bool success, const WorkflowUsage& usage,
                                   std::uint64_t elapsed_ms) {
    // Computed once and used for both its own field and the total, so the two always agree: 0.012
    // for the model plus 0.003 for audio gives 0.015.
    const double deepgram = workflow::deepgram_cost_usd(usage.deepgram_audio_ms);
    // ordered_json keeps keys in insertion order, where plain json would sort them, so the order
    // of the assignments below is the order in the file.
    nlohmann::ordered_json record;
    record["timestamp"] = timestamp;
    record["execution_id"] = execution_id;
    record["workflow_name"] = workflow_name;
    record["success"] = success;
    record["llm_calls"] = usage.llm_calls;
    record["llm_input_tokens"] = usage.llm_input_tokens;
    record["llm_output_tokens"] = usage.llm_output_tokens;
    record["llm_cost_usd"] = usage.llm_cost_usd;
    record["deepgram_audio_ms"] = usage.deepgram_audio_ms;
    record["deepgram_cost_usd"] = deepgram;
    record["total_cost_usd"] = usage.llm_cost_usd + deepgram;
    record["elapsed_ms"] = elapsed_ms;
    return record;
}

// The name comes before the id here, the reverse of cost_record and append_cost_log. All are
// string views, so swapped arguments would still compile.
std::string cost_log_line(std::string_view workflow_name, std::string_view execution_id, bool success,
                          const WorkflowUsage& usage, std::uint64_t elapsed_ms) {
    return fmt::format(
        "[CostLog] workflow=\"{}\" exec_id=\"{}\" success={} llm_calls={} in_tokens={} out_tokens={} "
        "llm_cost=${:.6f} elapsed={}ms",
        workflow_name, execution_id, success, usage.llm_calls, usage.llm_input_tokens, usage.llm_output_tokens,
        usage.llm_cost_usd, elapsed_ms);
}

void append_cost_log(std::string_view execution_id, std::string_view workflow_name, bool success,
                     const WorkflowUsage& usage, std::uint64_t elapsed_ms) {
    // The clock is read on appending, so the record carries the end of the run and elapsed_ms
    // leads back to its start.
    const auto timestamp = support::record_timestamp(runtime::clock().system_now());
    const auto record = cost_record(timestamp, execution_id, workflow_name, success, usage, elapsed_ms);

    const auto path = cost_log_path();
    (void)support::create_private_folders(path.parent_path());  // a failure shows at the open

    // dump_compact replaces invalid UTF-8 and never throws, so serialising cannot fail here.
    const std::string line = support::dump_compact(record) + "\n";

    auto opened = support::open_own_file_for_append(path, support::Links::refuse);
    if (!opened) {
        log::warn(kContextTarget, "[CostLog] Failed to open {}: {}", path.string(), opened.error().message());
        return;
    }
    // A plain descriptor with no owner: every path from here on must reach the close below, which
    // is why a failed write logs and does not return.
    const int fd = *opened;
    if (auto written = write_all(fd, line); !written) {
        log::warn(kContextTarget, "[CostLog] Failed to write: {}", written.error());
    }
    ::close(fd);
}

}  // namespace kelo::workflow::context
