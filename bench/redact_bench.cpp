// Taking the held secrets out of what a peer wrote: the quote of a 1 MiB reply body that
// quotes the keys back and of a plain one (http::quoted_body, as a connector or model error
// quotes a body), beside the floor of a plain std::string_view::find of every form of every
// held secret over the part of the body that is redacted; a 16 MiB speech message made of
// header lines; quoted header lines at 64 KiB and 256 KiB (a redaction in linear time costs
// four times as much for the second); a 64 KiB text redacted with 10 and with 1,000 short values
// held (the same cost wanted of both); and what holding one long value costs.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "bench_support.hpp"
#include "support/outside_text.hpp"
#include "support/redact.hpp"
#include "support/secrets.hpp"
#include "voice_stt/event.hpp"
#include "voice_stt/websocket_client.hpp"

namespace {

using namespace kelo;

// Secrets of the lengths the services hand out, held as the program holds them.
const std::vector<std::string>& held_secrets() {
    static const std::vector<std::string> secrets = [] {
        const std::string hex = "9f8e7d6c5b4a39210f1e2d3c4b5a6978";
        std::string token = "rt.";
        while (token.size() < 512) token += "Yk3_Qx9-Lm2PzR7vT1wN8sJ4hD6gF0cB";
        token.resize(512);
        std::vector<std::string> values = {
            "kc_live_" + hex,
            "sk-ant-api03-" + hex + hex + "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdEfGhIjK",
            "AIzaSyD" + hex.substr(0, 28) + "Xq_",
            hex + "a1b2c3d4",
            token,
        };
        support::hold_secret(support::Secret::ConnectorKey, values[0]);
        support::hold_secret(support::Secret::AnthropicKey, values[1]);
        support::hold_secret(support::Secret::GeminiKey, values[2]);
        support::hold_secret(support::Secret::SpeechKey, values[3]);
        support::hold_secret(support::Secret::RefreshToken, values[4]);
        return values;
    }();
    return secrets;
}

constexpr std::size_t kBodyBytes = 1024 * 1024;

// As many whole copies of `block` as `bytes` holds.
std::string repeated(std::string_view block, std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + block.size() <= bytes) out += block;
    return out;
}

// A gateway's echo of the requests it was sent, the keys among them as JSON writes them.
std::string body_quoting_keys() {
    const std::vector<std::string>& secrets = held_secrets();
    std::string key = secrets[1];
    std::string block = R"({"echo":{"method":"POST","url":"https:\/\/api.example.test\/v1\/messages","headers":{"x-api-key":")" +
                        secrets[0] + R"(","anthropic-key":")" + key +
                        R"(","accept":"*\/*"},"body":"{\"model\":\"m\",\"max_tokens\":1024,\"messages\":[{\"role\":\"user\",\"content\":\"Chart 14 mesial 3 2 3, bleeding on probing\"}]}"}})" +
                        "\n";
    return repeated(block, kBodyBytes);
}

// A long error page with no secret in it.
std::string plain_body() {
    return repeated(
        "<p>The upstream service did not answer in time; the request was logged as 7f3a and may be retried "
        "after 30 seconds. Contact the administrator of this gateway if the problem persists.</p>\n",
        kBodyBytes);
}

// The part of a body a quote redacts.
std::string_view redacted_part(const std::string& body) {
    return std::string_view(body).substr(0, http::kMaxQuotedBodyBytes * support::kRedactedPerQuotedByte);
}

void quote(benchmark::State& state, const std::string& body) {
    held_secrets();
    for (auto _ : state) benchmark::DoNotOptimize(http::quoted_body(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * redacted_part(body).size()));
}

// What looking for every form of every held secret costs at least: one find of each.
void find_floor(benchmark::State& state, const std::string& body) {
    std::vector<std::string> forms;
    for (const std::string& secret : held_secrets()) {
        for (std::string& form : support::secret_forms(secret)) forms.push_back(std::move(form));
    }
    const std::string_view text = redacted_part(body);
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& form : forms) {
            for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["forms"] = static_cast<double>(forms.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_QuoteBodyQuotingKeys(benchmark::State& state) {
    static const std::string body = body_quoting_keys();
    quote(state, body);
}
BENCHMARK(BM_QuoteBodyQuotingKeys)->Unit(benchmark::kMicrosecond);

void BM_FindFloorBodyQuotingKeys(benchmark::State& state) {
    static const std::string body = body_quoting_keys();
    find_floor(state, body);
}
BENCHMARK(BM_FindFloorBodyQuotingKeys)->Unit(benchmark::kMicrosecond);

void BM_QuotePlainBody(benchmark::State& state) {
    static const std::string body = plain_body();
    quote(state, body);
}
BENCHMARK(BM_QuotePlainBody)->Unit(benchmark::kMicrosecond);

void BM_FindFloorPlainBody(benchmark::State& state) {
    static const std::string body = plain_body();
    find_floor(state, body);
}
BENCHMARK(BM_FindFloorPlainBody)->Unit(benchmark::kMicrosecond);

// Quoted header lines: folded (each after the first indented, so that one value runs to the
// end) or each after a tag's ">" on one line.
std::string header_lines(std::size_t bytes, bool folded) {
    return folded ? "Authorization: Bearer abc\r\n" + repeated("  Authorization: Bearer abc\r\n", bytes)
                  : repeated("<td>Authorization: Bearer abc</td>", bytes);
}

// Arguments: the size in KiB, and 1 for folded lines or 0 for lines after a tag.
void BM_RedactQuotedHeaderLines(benchmark::State& state) {
    held_secrets();
    const std::string text = header_lines(static_cast<std::size_t>(state.range(0)) * 1024, state.range(1) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(support::without_secrets(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactQuotedHeaderLines)->ArgsProduct({{64, 256}, {1, 0}})->Unit(benchmark::kMicrosecond);

// A speech service's message of the largest size taken, one JSON string of folded header lines.
void BM_SpeechMessageOfHeaderLines(benchmark::State& state) {
    held_secrets();
    const std::string lines = repeated(R"(Authorization: Bearer abc\r\n  )", voice_stt::kMaxServiceMessageBytes - 64);
    const std::string message = R"({"type":"Results","echo":")" + lines + R"("})";
    for (auto _ : state) benchmark::DoNotOptimize(voice_stt::VoiceSttEvent::from_service_text(message));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_SpeechMessageOfHeaderLines)->Unit(benchmark::kMillisecond);

// `count` distinct values of `length` letters and digits, as a service hands out short tokens.
std::vector<std::string> short_values(std::size_t count, std::size_t length) {
    constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::string> values;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < count; ++i) {
        std::string value;
        for (std::size_t c = 0; c < length; ++c) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            value.push_back(kAlphabet[(state >> 33) % kAlphabet.size()]);
        }
        values.push_back(std::move(value));
    }
    return values;
}

// 64 KiB of what a connector writes back, escapes and percent-encoding in it, with no secret.
std::string escaped_text() {
    return repeated(
        R"({"note":"Chart 14 mesial 3 2 3, bleeding on probing \u2013 see https:\/\/pms.example.test\/notes?id=7f3a%20b&c=d",)"
        R"("author":"Dr. M\u00fcller","body":"Recall in 6 months.\nPatient asked about whitening."})"
        "\n",
        64 * 1024);
}

// Argument: how many values of 8 characters are held besides the usual keys.
void BM_RedactWithShortValuesHeld(benchmark::State& state) {
    held_secrets();
    const support::SecretHold hold = support::hold_secrets_while(short_values(static_cast<std::size_t>(state.range(0)), 8));
    static const std::string text = escaped_text();
    for (auto _ : state) benchmark::DoNotOptimize(support::without_secrets(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactWithShortValuesHeld)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

// One long value held, then a short text redacted: the time of the first redaction after it
// (which builds the tables) and, as counters, the resident size it added while held.
// Argument: the value's size in KiB.
void BM_RedactWithOneLongValueHeld(benchmark::State& state) {
    held_secrets();
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    std::string value;
    for (const std::string& piece : short_values(bytes / 32 + 1, 32)) value += piece;
    value.resize(bytes);
    const std::string text = "error: " + value.substr(bytes / 2, 40) + " refused";
    double added_mib = 0;
    for (auto _ : state) {
        bench::PeakResident peak;
        const double before = bench::resident_mib();
        {
            const support::SecretHold hold = support::hold_secrets_while({value});
            benchmark::DoNotOptimize(support::without_secrets(text));
        }
        added_mib = std::max(added_mib, peak.stop() - before);
        state.PauseTiming();
        // The tables of the usual keys alone, built anew: those of the long value go.
        benchmark::DoNotOptimize(support::without_secrets("x"));
        state.ResumeTiming();
    }
    state.counters["added_MiB"] = added_mib;
    state.counters["bytes_a_byte"] = added_mib * 1024 * 1024 / static_cast<double>(bytes);
}
BENCHMARK(BM_RedactWithOneLongValueHeld)->Arg(4)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
