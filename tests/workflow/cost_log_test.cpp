// The cost ledger: the record's keys and number forms, the log line, where the file goes and
// what happens when it cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/fixture.hpp"
#include "runtime/test_support.hpp"
#include "support/json.hpp"
#include "workflow/cost_log.hpp"

namespace kelo::workflow::context {
namespace {

using framework::testing::ScopedEnv;

// Checks the cost ledger from the record in memory to the line on disk. The first tests compare
// cost_record and cost_log_line as exact text; the others call append_cost_log and read the file
// back through lines_of. The file's place depends on APPDATA and the current folder, which belong
// to the whole process, so a test sets them before the call and has them restored afterwards.
// TempFolder gives those tests an empty folder and removes it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-cost-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own mutable
        // buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, which must not happen in
        // a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Splits at line feeds and expects nothing after the last one: "a\nb\n" gives "a" and "b" with
// start at 4, the size. Binary mode keeps carriage returns visible. A file that cannot be opened
// gives an empty list, so callers check the count.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(all.substr(start, nl - start));
    }
    EXPECT_EQ(start, all.size()) << "the file ends with a line feed";
    return lines;
}

TEST(CostLog, RecordWithoutModelCallsWritesZerosInFloatForm) {
    // The whole record is compared as one text, which fixes the key order too. Costs of zero must
    // be written 0.0, while counts and milliseconds stay integers.
    const auto record = cost_record("2025-03-14T10:15:30.123+00:00", "exec", "Perio Charting", true, WorkflowUsage{}, 1234);
    EXPECT_EQ(support::dump_compact(record),
              R"({"timestamp":"2025-03-14T10:15:30.123+00:00","execution_id":"exec","workflow_name":"Perio Charting",)"
              R"("success":true,"llm_calls":0,"llm_input_tokens":0,"llm_output_tokens":0,"llm_cost_usd":0.0,)"
              R"("deepgram_audio_ms":0,"deepgram_cost_usd":0.0,"total_cost_usd":0.0,"elapsed_ms":1234})");
}

TEST(CostLog, RecordAndLineCarryTheUsage) {
    WorkflowUsage usage{.llm_cost_usd = 0.0123456789, .deepgram_audio_ms = 60000, .llm_input_tokens = 1200,
                        .llm_output_tokens = 340, .llm_calls = 2};
    const auto record = cost_record("t", "exec", "Flow", false, usage, 5);
    EXPECT_EQ(support::dump_compact(record["llm_cost_usd"]), "0.0123456789");
    // 60000 ms of audio, one minute, costs 0.0048.
    EXPECT_EQ(support::dump_compact(record["deepgram_cost_usd"]), "0.0048");
    EXPECT_EQ(record["total_cost_usd"].get<double>(), 0.0123456789 + 0.0048);
    // The log line rounds the model cost to six decimals, 0.0123456789 to 0.012346, and carries
    // neither the audio cost nor the total.
    EXPECT_EQ(cost_log_line("Flow", "exec", false, usage, 5),
              R"([CostLog] workflow="Flow" exec_id="exec" success=false llm_calls=2 in_tokens=1200 out_tokens=340 )"
              R"(llm_cost=$0.012346 elapsed=5ms)");
}

TEST(CostLog, AppendsOneLinePerRunUnderAppdata) {
    TempFolder folder;
    ScopedEnv appdata("APPDATA", folder.path().string());
    EXPECT_EQ(cost_log_path(), folder.path() / "kelo" / "cost.jsonl");
    // The test does not create the kelo subfolder itself; two calls must then leave two lines in
    // call order, so the second may not overwrite the first.
    append_cost_log("first", "Flow", true, WorkflowUsage{}, 1);
    append_cost_log("second", "Flow", false, WorkflowUsage{}, 2);
    const auto lines = lines_of(cost_log_path());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["execution_id"], "first");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["execution_id"], "second");
    EXPECT_TRUE(lines[0].find("+00:00\"") != std::string::npos);
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
}

TEST(CostLog, WithoutAppdataTheFileGoesBelowTheCurrentFolder) {
    TempFolder folder;
    ScopedEnv appdata("APPDATA", std::nullopt);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    EXPECT_EQ(cost_log_path(), std::filesystem::path(".") / "kelo" / "cost.jsonl");
    append_cost_log("here", "Flow", true, WorkflowUsage{}, 1);
    // Going back before folder is destroyed keeps the process from standing in a removed folder.
    // The file is then read by its full path, as the relative one no longer leads there.
    std::filesystem::current_path(previous);
    EXPECT_EQ(lines_of(folder.path() / "kelo" / "cost.jsonl").size(), 1u);
}

TEST(CostLog, BlockedFolderIsAWarningNamingTheFile) {
    TempFolder folder;
    ScopedEnv appdata("APPDATA", folder.path().string());
    // A plain file takes the name the ledger needs for its folder, so opening cost.jsonl below it
    // must fail. The temporary stream closes at the end of this statement.
    std::ofstream(folder.path() / "kelo") << "in the way";
    runtime::testing::ScopedRecordingLogger logs;
    append_cost_log("exec", "Flow", true, WorkflowUsage{}, 1);
    const auto lines = logs->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "kelo_lib::workflow::context");
    const std::string prefix = "[CostLog] Failed to open " + (folder.path() / "kelo" / "cost.jsonl").string() + ": ";
    // Only the text up to the colon is compared; the reason after it is left open.
    EXPECT_EQ(lines[0].message.substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace kelo::workflow::context
