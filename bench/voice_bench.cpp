// Relaying PCM audio to the speech service: the cost per chunk from voice_stt_send_pcm to the
// TLS socket, and what a link that has stopped taking audio costs (chunks are refused at once
// and the 64-chunk bound keeps memory flat).
//
// The service is a TLS sink on loopback: it answers the WebSocket upgrade and then reads and
// drops every byte (or stops reading, to stall the link).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "../tests/fakes/tls_certificate.hpp"
#include "config/deployment.hpp"
#include "framework/builder.hpp"
#include "lib/all_commands.hpp"
#include "voice_stt/session_store.hpp"

namespace {

using namespace kelo;

// 100 ms of 16 kHz, 16-bit mono audio: what the web interface sends.
constexpr std::size_t kChunkBytes = 3200;

// The WebSocket handshake asks the server to hash the client's key joined to this fixed text and
// return the digest in base64. The 20 digest bytes become 28 characters, and EVP_EncodeBlock adds
// a NUL that its return value leaves out, so 64 bytes of output are ample.
std::string websocket_accept(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// One connection at a time, plain blocking OpenSSL on a thread of its own.
class TlsSink {
public:
    explicit TlsSink(const fakes::TlsCertificate& cert) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio = BIO_new_mem_buf(cert.certificate_pem.data(), static_cast<int>(cert.certificate_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(cert.private_key_pem.data(), static_cast<int>(cert.private_key_pem.size()));
        X509* x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(ctx_, x509);
        SSL_CTX_use_PrivateKey(ctx_, key);
        // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take references of their own, so the
        // local ones are dropped here.
        X509_free(x509);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);

        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the kernel picks a free one; getsockname below reads back which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses ctx_ and listener_. The socket is already listening,
        // so a client that connects before the thread reaches accept() waits in the backlog.
        thread_ = std::thread([this] { serve(); });
    }

    ~TlsSink() {
        // Set before the shutdowns, so a thread woken from accept() or SSL_read finds the flag up
        // and leaves its loop. The join must come before the descriptor and the context are
        // released, since serve() uses both.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard lock(mutex_);
            if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return port_; }
    std::uint64_t bytes() const { return bytes_.load(); }
    void set_reading(bool reading) { reading_ = reading; }

private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // Shutting down the listener makes accept() fail, which is how an idle thread ends.
            if (fd < 0) return;
            {
                std::lock_guard lock(mutex_);
                // Published so that the destructor can shut this socket down and wake a blocked
                // SSL_read.
                conn_ = fd;
            }
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1 && upgrade(ssl)) drain(ssl);
            SSL_free(ssl);
            {
                std::lock_guard lock(mutex_);
                // Cleared before the close below; otherwise the destructor could shut down a
                // descriptor number that the system has already given to something else.
                conn_ = -1;
            }
            ::close(fd);
        }
    }

    bool upgrade(SSL* ssl) {
        std::string head;
        char buf[4096];
        // The request may arrive in several reads, so text is gathered until the blank line that
        // ends the HTTP headers.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return false;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string field = "Sec-WebSocket-Key: ";
        const auto at = head.find(field);
        // The field is matched exactly as spelled above, with one space after the colon. Without
        // it no reply is sent, and serve() closes the connection.
        if (at == std::string::npos) return false;
        const auto end = head.find("\r\n", at);
        const std::string key = head.substr(at + field.size(), end - at - field.size());
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
        return SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) > 0;
    }

    void drain(SSL* ssl) {
        std::vector<char> buf(64 * 1024);
        while (!stopping_) {
            // While reading is off, the receive buffer fills and TCP stops the sender. Sleeping in
            // 1 ms steps keeps the thread able to notice stopping_ or a resumed reading_.
            if (!reading_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) return;
            // Counts bytes after TLS decryption, WebSocket framing included. The upgrade request
            // was read elsewhere and is not in the total.
            bytes_ += static_cast<std::uint64_t>(n);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Guards conn_, which the serving thread writes and the destructor reads.
    std::mutex mutex_;
    int conn_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reading_{true};
    std::atomic<std::uint64_t> bytes_{0};
};

std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    // The second number in statm is the resident size in pages: 2560 pages of 4096 bytes give
    // 10240 KiB. If the file can't be read the result is 0.
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// An app with the voice state, a sink standing in for the service, and a started session.
class VoiceBench {
public:
    // Failures are kept in error_ instead of thrown, so a benchmark must check error() before
    // using anything else here.
    VoiceBench() : sink_(certificate()), trusted_("kelo-bench-ca", certificate().certificate_pem) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        ::setenv("KELO_IPC_SOCKET", (folder_ / "ipc.sock").c_str(), 1);
        ::setenv("DEEPGRAM_API_KEY", "bench-key", 1);
        config::DeploymentSettings settings;
        // The name has to be localhost, which the certificate lists. That same self-signed
        // certificate is written out as the CA file, so the client can verify the sink. The
        // settings must be in place before voice_stt_start runs.
        settings.deepgram_listen_host = "localhost:" + std::to_string(sink_.port());
        settings.deepgram_ca_file = trusted_.path();
        config::set_deployment_for_testing(settings);

        framework::Context context;
        context.identifier = "com.example.kelo-bench";
        auto app = framework::Builder().manage(state_).build(std::move(context));
        if (!app) {
            error_ = app.error().message;
            return;
        }
        app_.emplace(*app);
        auto reply = invoke("voice_stt_start", {{"query", "encoding=linear16&sample_rate=16000"}});
        if (!reply.ok) error_ = reply.value.dump();
    }

    ~VoiceBench() {
        // app_ is empty when the build failed, and invoke() would dereference it. The stop runs in
        // the destructor's body, while the sink and the runtime still exist.
        if (app_) (void)invoke("voice_stt_stop", nlohmann::json::object());
        config::set_deployment_for_testing({});
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    framework::ReplyValue invoke(std::string cmd, nlohmann::json args) {
        // Turns a command that answers through a callback into a blocking call. The promise is
        // shared because a promise can't be copied, and the callback must keep it alive until the
        // reply comes, on whichever thread that is.
        auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
        auto reply = promise->get_future();
        framework::Invocation inv{std::move(cmd), framework::InvokeBody(std::move(args)),
                                  framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
        lib::registry().invoke(*app_, std::move(inv), rt_);
        return reply.get();
    }

    const std::string& error() const { return error_; }
    voice_stt::VoiceSttState& state() { return *state_; }
    TlsSink& sink() { return sink_; }

private:
    static const fakes::TlsCertificate& certificate() {
        // Made once per process, so the sink and the trusted CA file hold the same certificate in
        // every benchmark.
        static const auto cert = fakes::make_self_signed_certificate("DNS:localhost,IP:127.0.0.1");
        return cert;
    }

    // Members are destroyed in reverse order, so the sink, declared first, outlives the runtime
    // and the state that may still hold a connection to it.
    TlsSink sink_;
    fakes::TempFile trusted_;
    std::filesystem::path folder_;
    std::shared_ptr<voice_stt::VoiceSttState> state_ = std::make_shared<voice_stt::VoiceSttState>();
    std::optional<framework::App> app_;
    std::string error_;
    runtime::Runtime rt_;
};

// One chunk from the state into the queue, through the sender, masked and written over TLS.
// A refused chunk (the link is behind) is offered again, so the rate is the relay's own.
void BM_RelayPcmChunk(benchmark::State& state) {
    VoiceBench bench;
    if (!bench.error().empty()) return state.SkipWithError(bench.error().c_str());
    const voice_stt::AudioChunk chunk(kChunkBytes, 0x5A);
    std::int64_t refusals = 0;
    const std::uint64_t bytes_before = bench.sink().bytes();
    for (auto _ : state) {
        // An iteration ends only when its chunk is accepted, so the items and bytes below count
        // accepted chunks: 1000 iterations are 3,200,000 bytes.
        while (!bench.state().send_pcm(chunk)) {
            ++refusals;
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunkBytes));
    state.counters["refused_offers"] = static_cast<double>(refusals);
    // Can fall short of the accepted audio, because the last chunks may still be queued or in
    // flight when this is read.
    state.counters["sink_bytes"] = static_cast<double>(bench.sink().bytes() - bytes_before);
}
// Wall time is what counts, since much of the work happens on threads other than the one being
// timed.
BENCHMARK(BM_RelayPcmChunk)->UseRealTime();

// The whole command: the JSON array decoded into bytes, the lock, the queue.
void BM_SendPcmCommand(benchmark::State& state) {
    VoiceBench bench;
    if (!bench.error().empty()) return state.SkipWithError(bench.error().c_str());
    const nlohmann::json args = {{"data", std::vector<std::uint8_t>(kChunkBytes, 0x5A)}};
    std::int64_t refusals = 0;
    for (auto _ : state) {
        // invoke() takes its arguments by value, so each offer, refused ones too, also pays for a
        // copy of the 3200-element JSON array.
        while (!bench.invoke("voice_stt_send_pcm", args).ok) {
            ++refusals;
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused_offers"] = static_cast<double>(refusals);
}
BENCHMARK(BM_SendPcmCommand)->UseRealTime();

// The service stops reading: once the sender is stuck and 64 chunks wait, every further chunk
// is refused at once, and the process does not grow however many are offered.
void BM_StalledLinkRefusesChunks(benchmark::State& state) {
    VoiceBench bench;
    if (!bench.error().empty()) return state.SkipWithError(bench.error().c_str());
    bench.sink().set_reading(false);
    const voice_stt::AudioChunk chunk(kChunkBytes, 0x5A);
    std::int64_t accepted = 0;
    // Fill the socket buffers and the queue.
    for (int refused_in_a_row = 0; refused_in_a_row < 1000;) {
        if (bench.state().send_pcm(chunk)) {
            ++accepted;
            // One accepted chunk means something still drained, so the count starts again. The
            // link counts as stalled after 1000 refusals in a row, at least 50 ms with the sleeps.
            refused_in_a_row = 0;
        } else {
            ++refused_in_a_row;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    // Measured after the fill, so memory taken by the full queue is not reported as growth.
    const std::size_t resident_before = resident_kib();
    std::int64_t refused = 0;
    for (auto _ : state) {
        // With the stall holding, this equals the iteration count; a lower figure shows that some
        // chunks got through.
        if (!bench.state().send_pcm(chunk)) ++refused;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accepted_before_stall"] = static_cast<double>(accepted);
    state.counters["refused"] = static_cast<double>(refused);
    // Converted before subtracting, because resident memory can shrink: 10000 minus 10200 must
    // give -200, not a wrapped unsigned number.
    state.counters["rss_growth_kib"] = static_cast<double>(resident_kib()) - static_cast<double>(resident_before);
    // Lets the link move again before the VoiceBench destructor sends voice_stt_stop.
    bench.sink().set_reading(true);
}
BENCHMARK(BM_StalledLinkRefusesChunks)->UseRealTime();

}  // namespace
