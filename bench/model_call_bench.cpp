// Sequential model calls against the loopback model service over TLS: through the Google
// provider and the shared HTTP client, against a bare libcurl POST of the same body with one
// easy handle it reuses. The difference per call is the program's own cost; the service counts
// the connections each opens (one for the whole run when connections are reused).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/deployment.hpp"
#include "fakes/http_server.hpp"
#include "fakes/model_service.hpp"
#include "fakes/tls_certificate.hpp"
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

// The system's bundle with one more certificate, bound over the bundle in a mount namespace of
// the calling thread's own (and of the threads it starts from then on: the runtime's and the HTTP
// client's), so that libcurl's own store trusts the loopback service as it trusts a real one,
// with no `llmCaFile`. Only root may mount.
class BundleTrusting {
public:
    explicit BundleTrusting(const std::string& certificate_pem) {
        const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
        if (bundle == nullptr) {
            problem_ = "libcurl names no bundle of its own";
            return;
        }
        if (::geteuid() != 0) {
            problem_ = "only root can bind a bundle over the system's";
            return;
        }
        // Once for the thread, whose later mounts then propagate nowhere.
        static const bool unshared = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!unshared) {
            problem_ = "cannot make a mount namespace of its own";
            return;
        }
        std::ifstream system(bundle, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(system)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() != '\n') text += '\n';
        combined_ = std::make_unique<fakes::TempFile>("kelo-bench-bundle", text + certificate_pem);
        // Written an hour ago, as a system's bundle is: one written just now is read again at
        // every call until it has settled.
        const ::timeval an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ::utimes(combined_->path().c_str(), an_hour_ago);
        if (::mount(combined_->path().c_str(), bundle, nullptr, MS_BIND, nullptr) != 0) {
            problem_ = "cannot bind a bundle over the system's";
            return;
        }
        bound_ = bundle;
    }
    ~BundleTrusting() {
        if (!bound_.empty()) ::umount2(bound_.c_str(), MNT_DETACH);
    }
    BundleTrusting(const BundleTrusting&) = delete;
    BundleTrusting& operator=(const BundleTrusting&) = delete;

    // Empty when the bundle is bound, else why not.
    const std::string& problem() const { return problem_; }

private:
    std::unique_ptr<fakes::TempFile> combined_;
    std::string bound_;
    std::string problem_;
};

// The cost of a deployment's `llmCaFile`: model calls through the provider to the loopback
// service over TLS with the file trusted (`/1`: the system's bundle and the file's certificate
// handed to libcurl, the file read at every call), against the same calls to the same service
// without the file (`/0`: the service's certificate in the system's bundle, bound over it for the
// run, which libcurl reads and keeps in its own store). Both run with the service's certificate
// in the system's bundle. Run with --benchmark_enable_random_interleaving=true, so that the
// machine's load falls on both alike; the figure is the ratio of the medians, with/without.
void BM_ModelCallWithAndWithoutLlmCaFile(benchmark::State& state) {
    FakeModelService models("bench-key");
    models.script_gemini({FakeModelService::gemini_text("ok", 1, 1)});
    BundleTrusting bundle(models.certificate().certificate_pem);
    if (!bundle.problem().empty()) {
        state.SkipWithError(bundle.problem().c_str());
        return;
    }
    const config::DeploymentSettings with_file = config::deployment();
    config::DeploymentSettings without_file = with_file;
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
    state.counters["connections"] = static_cast<double>(models.server().connection_count());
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
