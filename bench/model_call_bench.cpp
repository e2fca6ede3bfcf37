// Sequential model calls against the loopback model service over TLS: through the Google
// provider and the shared HTTP client, against a bare libcurl POST of the same body with one
// easy handle it reuses. The difference per call is the program's own cost; the service counts
// the connections each opens (one for the whole run when connections are reused).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/deployment.hpp"
#include "fakes/http_server.hpp"
#include "fakes/model_service.hpp"
#include "llm/provider.hpp"
#include "llm/providers/gemini_records.hpp"
#include "llm/providers/google.hpp"
#include "runtime/runtime.hpp"
#include "support/json.hpp"

namespace {

using namespace kelo;
using fakes::FakeModelService;

constexpr const char* kModelPath = "/v1/publishers/google/models/gemini-2.5-pro:generateContent";

// User and system time of the whole process so far, in microseconds.
double process_cpu_us() {
    ::rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const ::timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

void report_connections(benchmark::State& state, FakeModelService& models) {
    const auto calls = static_cast<double>(state.iterations());
    state.counters["connections_per_100_calls"] = calls > 0 ? static_cast<double>(models.server().connection_count()) * 100 / calls : 0;
}

void BM_ModelCallThroughTheProvider(benchmark::State& state) {
    FakeModelService models("bench-key");
    models.script_gemini({FakeModelService::gemini_text("ok", 1, 1)});
    auto selected = llm::select_llm_provider();
    if (!selected) {
        state.SkipWithError("no provider");
        return;
    }
    std::shared_ptr<llm::LlmProvider> provider = std::move(selected).value();
    runtime::Runtime rt;
    for (auto _ : state) {
        auto call = [provider]() -> runtime::Task<bool> {
            auto reply = co_await provider->generate(llm::LlmRequest::create(std::nullopt, "p", 5));
            co_return static_cast<bool>(reply);
        };
        if (!boost::asio::co_spawn(rt.executor(), call, boost::asio::use_future).get()) state.SkipWithError("a call failed");
    }
    report_connections(state, models);
}
BENCHMARK(BM_ModelCallThroughTheProvider)->Iterations(100)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The cost of a deployment's `llmCaFile`: model calls through the provider to the loopback
// service over TLS with the file trusted (`/1`: the system's bundle and the file's certificate
// handed to libcurl, the file read at every call), against the same calls to the same service
// over plain HTTP without the file (`/0`: no trust to make, no TLS). Run with
// --benchmark_enable_random_interleaving=true, so that the machine's load falls on both alike;
// the figure is the ratio of the medians, with/without.
void BM_ModelCallWithAndWithoutLlmCaFile(benchmark::State& state) {
    FakeModelService models("bench-key");
    models.script_gemini({FakeModelService::gemini_text("ok", 1, 1)});
    fakes::FakeHttpServer plain;
    plain.route("POST", kModelPath, FakeModelService::gemini_text("ok", 1, 1));
    const config::DeploymentSettings with_file = config::deployment();
    config::DeploymentSettings without_file = with_file;
    without_file.gemini_endpoint = plain.base_url();
    without_file.llm_ca_file.reset();
    const bool trusted = state.range(0) == 1;
    config::set_deployment_for_testing(trusted ? with_file : without_file);
    auto selected = llm::select_llm_provider();
    if (!selected) {
        state.SkipWithError("no provider");
        return;
    }
    std::shared_ptr<llm::LlmProvider> provider = std::move(selected).value();
    runtime::Runtime rt;
    auto call = [provider]() -> runtime::Task<bool> {
        auto reply = co_await provider->generate(llm::LlmRequest::create(std::nullopt, "p", 5));
        co_return static_cast<bool>(reply);
    };
    // The first call opens the connection and makes the client.
    if (!boost::asio::co_spawn(rt.executor(), call, boost::asio::use_future).get()) state.SkipWithError("a call failed");
    const double cpu_before = process_cpu_us();
    for (auto _ : state) {
        if (!boost::asio::co_spawn(rt.executor(), call, boost::asio::use_future).get()) state.SkipWithError("a call failed");
    }
    // Every thread's, the service's included: the waits for a wake-up, which the real time
    // counts, are not in it.
    state.counters["process_cpu_us_per_call"] = (process_cpu_us() - cpu_before) / static_cast<double>(state.iterations());
    state.counters["connections"] = static_cast<double>((trusted ? models.server() : plain).connection_count());
    config::set_deployment_for_testing(with_file);
}
BENCHMARK(BM_ModelCallWithAndWithoutLlmCaFile)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Repetitions(20)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_ModelCallBareLibcurl(benchmark::State& state) {
    FakeModelService models("bench-key");
    models.script_gemini({FakeModelService::gemini_text("ok", 1, 1)});
    const std::string url = models.base_url() + kModelPath + "?key=bench-key";
    const std::string body = support::dump_compact(
        llm::providers::google::to_json(llm::providers::google::request_body(llm::LlmRequest::create(std::nullopt, "p", 5))));
    const std::string ca_file = config::deployment().llm_ca_file.value_or("");
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    std::string reply;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    });
    for (auto _ : state) {
        reply.clear();
        long status = 0;
        if (curl_easy_perform(handle) != CURLE_OK || curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200) {
            state.SkipWithError("a call failed");
        }
        benchmark::DoNotOptimize(reply);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    report_connections(state, models);
}
BENCHMARK(BM_ModelCallBareLibcurl)->Iterations(100)->Repetitions(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
