#include "http/client.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace kelo::http {

namespace {

// Idle handles kept beyond this many are closed with their connections.
constexpr std::size_t kMaxIdleHandles = 16;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token_char(unsigned char c) {
    if (c == 0) return false;
    return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Any byte but the controls other than tab, and DEL.
bool valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

struct Transfer {
    Response response;
    bool head_seen = false;  // a status line arrived
    int sends = 0;           // times libcurl was about to put the request on a connection
    bool resend_refused = false;
};

// libcurl sends a request once more when the reused connection it went out on closed before any
// reply arrived, on each further pooled connection in turn. The peer may have acted on the first
// copy, and the callers' retry rules count one request per send, so the second copy is stopped
// before it leaves; the transfer then fails as the reply that never came.
int before_sending(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->sends++ == 0) return CURL_PREREQFUNC_OK;
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->response.body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new reply head (after an interim 1xx one): its headers replace the earlier ones.
        transfer->response.headers.clear();
        transfer->head_seen = true;
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer->response.headers.push_back(
            {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    }
    return line.size();
}

ErrorKind kind_of(CURLcode code, bool head_seen) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ErrorKind::InvalidRequest;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return ErrorKind::Tls;
        default:
            return head_seen ? ErrorKind::Body : ErrorKind::Send;
    }
}

// Built from libcurl's fixed texts and the system's errno text only: curl's own error buffer
// names the host and port, which are part of the address.
std::string message_of(CURLcode code, ErrorKind kind, bool head_seen, long os_errno) {
    std::string text = curl_easy_strerror(code);
    if (kind == ErrorKind::Connect && os_errno != 0) {
        text += fmt::format(" ({})", std::error_code(static_cast<int>(os_errno), std::system_category()).message());
    }
    const bool in_body = kind == ErrorKind::Body || (kind == ErrorKind::Timeout && head_seen);
    return fmt::format("{}: {}", in_body ? "error reading response body" : "error sending request", text);
}

long clamp_ms(runtime::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, LONG_MAX));
}

}  // namespace

struct Client::Impl {
    ClientOptions options;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
    std::vector<X509*> extra_cas;

    mutable std::mutex pool_mutex;
    mutable std::vector<CURL*> idle;

    ~Impl() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
        if (share != nullptr) curl_share_cleanup(share);
        for (X509* cert : extra_cas) X509_free(cert);
    }

    CURL* borrow() const {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle) const {
        // Reset forgets the options but keeps the handle's live connections.
        curl_easy_reset(handle);
        {
            std::lock_guard lock(pool_mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

    support::Result<Response, Error> perform(const Request& request) const;
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client::Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Client::Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
}

CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
    const auto* impl = static_cast<const Client::Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : impl->extra_cas) {
        // A certificate that is already in the store is not an error.
        X509_STORE_add_cert(store, cert);
    }
    return CURLE_OK;
}

support::Result<std::vector<X509*>, std::string> read_pem_certificates(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return support::err(std::string("cannot read the extra CA file"));
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> certs;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
    BIO_free(bio);
    if (certs.empty()) return support::err(std::string("the extra CA file holds no PEM certificate"));
    return certs;
}

}  // namespace

support::Result<std::shared_ptr<Client>, std::string> Client::create(ClientOptions options) {
    global_init_once();
    for (const Header& h : options.default_headers) {
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
            return support::err(fmt::format("invalid default header {}", valid_header_name(h.name) ? h.name : "name"));
        }
    }
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    if (impl->options.extra_ca_file) {
        auto certs = read_pem_certificates(*impl->options.extra_ca_file);
        if (!certs) return support::err(std::move(certs).error());
        impl->extra_cas = std::move(certs).value();
    }
    impl->share = curl_share_init();
    if (impl->share == nullptr) return support::err(std::string("cannot set up libcurl"));
    // Connections are pooled per handle: libcurl does not support a connection cache shared
    // between threads that transfer at the same time. Name lookups and TLS sessions are shared.
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &lock_share);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() = default;

std::size_t Client::idle_handles() const {
    std::lock_guard lock(impl_->pool_mutex);
    return impl_->idle.size();
}

support::Result<Response, Error> Client::send_blocking(const Request& request) const { return impl_->perform(request); }

runtime::Task<support::Result<Response, Error>> Client::send(Request request) const {
    // The job owns what it uses: an aborted awaiter leaves it running to its end.
    auto job = [impl = impl_, request = std::move(request)] { return impl->perform(request); };
    auto outcome = co_await runtime::run_blocking(std::move(job));
    if (!outcome) co_return support::err(Error{ErrorKind::Send, "error sending request: " + outcome.error()});
    co_return std::move(outcome).value();
}

support::Result<Response, Error> Client::Impl::perform(const Request& request) const {
    const runtime::Duration timeout = request.timeout.value_or(options.timeout);
    if (timeout <= runtime::Duration::zero()) {
        return support::err(Error{ErrorKind::Timeout, fmt::format("error sending request: {}", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))});
    }
    const bool with_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (!valid_header_name(request.method)) {
        return support::err(Error{ErrorKind::InvalidRequest, "error building request: invalid method"});
    }

    CurlSlist headers;
    auto caller_sets = [&](std::string_view name) {
        auto named = [name](const Header& h) { return iequals(h.name, name); };
        return std::any_of(options.default_headers.begin(), options.default_headers.end(), named) ||
               std::any_of(request.headers.begin(), request.headers.end(), named);
    };
    for (const Headers* list : {&options.default_headers, &request.headers}) {
        for (const Header& h : *list) {
            if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
                return support::err(Error{ErrorKind::InvalidRequest, "error building request: invalid header"});
            }
            // "Name;" is libcurl's way to send a header with an empty value.
            headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
        }
    }
    // Take out what libcurl would add on its own.
    headers.append("Expect:");
    if (!caller_sets("Accept")) headers.append("Accept:");
    if (with_body && !caller_sets("Content-Type")) headers.append("Content-Type:");

    CURL* handle = borrow();
    if (handle == nullptr) return support::err(Error{ErrorKind::Send, "error sending request: cannot set up libcurl"});
    Transfer transfer;
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, clamp_ms(timeout));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(timeout));
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &before_sending);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    // A handle runs one transfer at a time, so it needs one connection; more would only pile up
    // (each write opens its own) to be found dead one after another when the peer drops them.
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    if (!extra_cas.empty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this);
    }
    // A request is never sent twice, so one on a pooled connection that died while idle fails;
    // a write, which the callers would rather not repeat themselves, goes on a connection of its
    // own.
    const bool idempotent = request.method == "GET" || request.method == "HEAD";
    if (!idempotent) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    if (request.method == "GET" && !with_body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (with_body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    }

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    long os_errno = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    give_back(handle);

    if (code != CURLE_OK && transfer.resend_refused) {
        return support::err(Error{ErrorKind::Send, message_of(CURLE_GOT_NOTHING, ErrorKind::Send, false, 0)});
    }
    if (code != CURLE_OK) {
        const ErrorKind kind = kind_of(code, transfer.head_seen);
        return support::err(Error{kind, message_of(code, kind, transfer.head_seen, os_errno)});
    }
    transfer.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 999));
    return std::move(transfer.response);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

}  // namespace kelo::http
