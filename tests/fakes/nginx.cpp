#include "fakes/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "fakes/http_server.hpp"

extern char** environ;

namespace kelo::fakes {

namespace {

using namespace std::chrono_literals;

// How long nginx may take to listen, and to end after it was told to.
constexpr auto kNginxStartPatience = 10s;
constexpr auto kNginxStopPatience = 5s;

std::optional<std::filesystem::path> find_nginx() {
    std::vector<std::filesystem::path> folders;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream list(path);
        for (std::string folder; std::getline(list, folder, ':');) {
            if (!folder.empty()) folders.emplace_back(folder);
        }
    }
    // Debian installs it where a user's PATH often does not look.
    folders.emplace_back("/usr/sbin");
    folders.emplace_back("/usr/local/sbin");
    for (const auto& folder : folders) {
        const auto candidate = folder / "nginx";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string nginx_config(const std::filesystem::path& folder, std::uint16_t port, const NginxProxy::Options& options) {
    const std::string dir = folder.string();
    std::ostringstream conf;
    conf << "worker_processes 1;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log warn;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  log_format kelo '$request_method $request_uri $server_protocol $status';\n"
         << "  access_log " << dir << "/access.log kelo;\n"
         << "  client_body_temp_path " << dir << "/body;\n"
         << "  proxy_temp_path " << dir << "/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/scgi;\n"
         << "  keepalive_timeout " << options.keepalive_timeout.count() << "ms;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << " ssl" << (options.http2 ? " http2" : "")
         << (options.shared_port != 0 ? " reuseport" : "") << ";\n"
         << "    ssl_certificate " << dir << "/cert.pem;\n"
         << "    ssl_certificate_key " << dir << "/key.pem;\n"
         << "    location / { proxy_pass " << options.backend << "; proxy_read_timeout " << options.read_timeout.count()
         << "ms; }\n"
         << "  }\n"
         << "}\n";
    return conf.str();
}

}  // namespace

NginxProxy::NginxProxy(Options options) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-nginx-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        why_not_ = "cannot make a temporary folder";
        return;
    }
    folder_ = pattern;
    const TlsCertificate certificate = options.certificate.value_or(make_self_signed_certificate("IP:127.0.0.1"));
    write_file(folder_ / "cert.pem", certificate.certificate_pem);
    write_file(folder_ / "key.pem", certificate.private_key_pem);
    // The port is free when picked; another process may take it before nginx binds it.
    for (int attempt = 0; attempt < 3 && try_start(options); ++attempt) {
    }
}

NginxProxy::~NginxProxy() {
    stop();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

bool NginxProxy::try_start(const Options& options) {
    const auto nginx = find_nginx();
    if (!nginx) {
        why_not_ = "nginx is not installed";
        return false;
    }
    port_ = options.shared_port != 0 ? options.shared_port : unused_loopback_port();
    const auto conf = folder_ / "nginx.conf";
    write_file(conf, nginx_config(folder_, port_, options));
    const std::string error_log = (folder_ / "error.log").string();
    std::vector<std::string> args = {nginx->string(), "-p", folder_.string(), "-e", error_log, "-c", conf.string(),
                                     "-g", "daemon off; master_process off;"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after a fork of a threaded process, until exec. nginx goes
        // with the test program even when that is killed before it could stop nginx.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execve(nginx->c_str(), argv.data(), environ);
        ::_exit(127);
    }
    if (pid < 0) {
        why_not_ = "cannot start nginx: " + std::error_code(errno, std::system_category()).message();
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + kNginxStartPatience;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            why_not_ = "nginx did not start: " + read_file(error_log);
            return options.shared_port == 0;
        }
        // nginx writes its pid file once its listening socket is open; a shared port may
        // accept through the other proxy's socket.
        if (std::filesystem::exists(folder_ / "nginx.pid") && accepts_connections(port_)) {
            pid_ = pid;
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = pid;
    stop();
    why_not_ = "nginx did not listen within 10 s: " + read_file(error_log);
    return true;
}

void NginxProxy::stop() { end_with(SIGTERM); }

void NginxProxy::end_with(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::kill(pid_, SIGCONT);  // were it frozen
    const auto until = std::chrono::steady_clock::now() + kNginxStopPatience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

void NginxProxy::freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void NginxProxy::quit() { end_with(SIGQUIT); }

std::string NginxProxy::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string NginxProxy::ca_file() const { return (folder_ / "cert.pem").string(); }

std::vector<std::string> NginxProxy::access_log() const {
    std::vector<std::string> lines;
    std::istringstream log(read_file(folder_ / "access.log"));
    for (std::string line; std::getline(log, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace kelo::fakes
