// The resident memory one connector list reply at the reply limit costs, end to end: a loopback
// connector answers the command's request with a body of just under http::kMaxReplyBytes, and
// the command reads it, writes its reply JSON, and the reply is written out as the IPC host
// writes it. Each of the three lists, with three bodies:
//   - empty: {"items":[{},{},...]}, some 11 million items, refused at the item bound;
//   - full: as many items with every member the connector sends as fit, refused likewise;
//   - largest: list_reply::kMaxListItems full items, each with a long text, read whole: the
//     largest reply a list reads.
// Reports the peak above the resident size before the command, sampled every 2 ms.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/app_inner.hpp"
#include "http/client.hpp"
#include "kelo_connect/client.hpp"
#include "kelo_connect/list_reply.hpp"
#include "lib/process_limits.hpp"
#include "runtime/runtime.hpp"
#include "support/json.hpp"

#include "bench_support.hpp"

namespace {

using namespace kelo;

// A loopback connector that answers every request with one canned 200 JSON body, then closes.
class CannedConnector {
public:
    CannedConnector() {
        listener_ = bench::listen_on_loopback(port_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedConnector() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer_with(std::shared_ptr<const std::string> body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::shared_ptr<const std::string> body;
            {
                std::lock_guard lock(mutex_);
                body = body_;
            }
            const std::string head = fmt::format(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                body->size());
            write_all(fd, head);
            write_all(fd, *body);
            ::close(fd);
        }
    }
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::shared_ptr<const std::string> body_;
};

struct List {
    const char* command;
    nlohmann::json args;
    // One item with every member the connector sends, `pad` long texts in its longest member.
    std::string (*item)(int i, std::size_t pad);
};

std::string appointment(int i, std::size_t pad) {
    return fmt::format(
        R"({{"id":{{"persisted":"APT-{0}","siteId":1,"tableNumber":42,"recordNumber":{0},"isBlank":false}},)"
        R"("chartItemId":"CI{0}","date":"2026-05-01T00:00:00","time":"09:15","length":30,"status":1,)"
        R"("patientId":{0},"patient":{{"id":"P{0}","code":"C{0}","firstName":"Ann","lastName":"Lee","displayName":"Ann Lee"}},)"
        R"("dentist":{{"code":"DR1","displayName":"Dr Smith"}},"hygienist":{{"code":"HY1","displayName":"Jo Hygienist"}},)"
        R"("bookedProvider":{{"code":"DR1"}},"room":{{"code":"R1","displayName":"Surgery 1"}},)"
        R"("location":{{"code":"MAIN","displayName":"Main"}},"bookingReason":{{"code":"EXAM","displayName":"Examination"}},)"
        R"("service":"Check-up {1}"}})",
        i, std::string(pad, 'x'));
}

std::string patient_appointment(int i, std::size_t pad) {
    return fmt::format(
        R"({{"id":"A{0}","patientId":"P1","date":"2026-05-01","time":"09:15","durationMinutes":30,"status":"Booked",)"
        R"("provider":{{"code":"DR1","displayName":"Dr Smith"}},"hygienist":{{"code":"HY1","displayName":"Jo Hygienist"}},)"
        R"("room":"Surgery 1","location":"Main","reason":"Examination","note":"Recall {1}"}})",
        i, std::string(pad, 'x'));
}

std::string treatment_note(int i, std::size_t pad) {
    return fmt::format(
        R"({{"id":"N{0}","text":"Examined; no findings {1}","date":"2026-05-01","providerId":"DR1","serviceCode":"EXAM"}})", i,
        std::string(pad, 'x'));
}

const List kLists[] = {
    {"kelo_connect_search_appointments", {{"date", "2026-05-01"}}, &appointment},
    {"kelo_connect_get_patient_appointments", {{"patientId", "P1"}}, &patient_appointment},
    {"kelo_connect_get_appointment_treatment_notes", {{"appointmentId", "A1"}}, &treatment_note},
};

enum Shape { kEmpty, kFull, kLargest };

// A page body of just under the reply limit.
std::string page_body(const List& list, Shape shape) {
    constexpr std::size_t kRoom = http::kMaxReplyBytes - 64;
    std::string body = R"({"items":[)";
    std::size_t pad = 0;
    if (shape == kLargest) {
        const std::size_t per_item = kRoom / kelo_connect::list_reply::kMaxListItems;
        pad = per_item - list.item(0, 0).size() - 8;
    }
    for (int i = 0;; ++i) {
        const std::string item = shape == kEmpty ? std::string("{}") : list.item(i, pad);
        if (body.size() + item.size() + 1 > kRoom) break;
        if (shape == kLargest && static_cast<std::size_t>(i) == kelo_connect::list_reply::kMaxListItems) break;
        if (i > 0) body += ',';
        body += item;
    }
    return body + R"(],"limit":200,"warnings":["partial day"]})";
}

void BM_ListReplyPeakResident(benchmark::State& state) {
    lib::process_limits::tune_allocator();
    const List& list = kLists[state.range(0)];
    const auto shape = static_cast<Shape>(state.range(1));
    CannedConnector connector;
    auto body = std::make_shared<const std::string>(page_body(list, shape));
    connector.answer_with(body);
    runtime::Runtime rt;
    framework::App app(std::make_shared<framework::AppInner>(framework::AppSettings{}));
    kelo_connect::KeloConnectConfig config;
    config.base_url = *kelo_connect::config::validate_base_url(connector.base_url());
    app.manage(std::make_shared<kelo_connect::KeloConnectClient>(kelo_connect::KeloConnectClient::from_config(config)));

    double peak = 0;
    double before = 0;
    std::string outcome;
    for (auto _ : state) {
        ::malloc_trim(0);
        before = bench::resident_mib();
        bench::PeakResident sampler;
        auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
        auto future = promise->get_future();
        framework::Invocation invocation{
            list.command, framework::InvokeBody(list.args),
            framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
        bench::window_and_connector_registry().invoke(app, std::move(invocation), rt);
        {
            framework::ReplyValue reply = future.get();
            // The line the IPC host writes.
            const std::string line = support::dump_compact(reply.value);
            benchmark::DoNotOptimize(line.data());
            outcome = reply.ok ? fmt::format("ok, {} bytes written", line.size()) : reply.value.get<std::string>();
        }
        peak = sampler.stop();
    }
    const bool refused = shape != kLargest;
    if (refused != (outcome.find("must hold at most") != std::string::npos)) state.SkipWithError(outcome.c_str());
    state.counters["body_MiB"] = static_cast<double>(body->size()) / (1024.0 * 1024.0);
    state.counters["peak_above_idle_MiB"] = peak - before;
    state.SetLabel(outcome);
}
// Lists: search, patient appointments, treatment notes; bodies: empty, full, largest.
BENCHMARK(BM_ListReplyPeakResident)
    ->ArgsProduct({{0, 1, 2}, {kEmpty, kFull, kLargest}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
