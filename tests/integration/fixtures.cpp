/*
 * Builds the fixtures the integration tests share. Certificates are made once by running the
 * openssl command-line tool into a temporary folder. An HTTPS server answers a fixed route table
 * on its own thread, one connection at a time. Zip archives are written into memory with
 * libarchive, and child processes are started with posix_spawn. The server binds an ephemeral
 * loopback port before its thread starts, and its destructor sets stop_ and then joins; both serve
 * loops check stop_ after each 50 ms poll. sha256sum_of stores the bytes in a temporary file and
 * reads the sha256sum tool's output through run_output.
 */
#include "fixtures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace quillory::testing {

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void run(const std::string& command) {
    // All output is discarded, so a failure shows only as a nonzero status from std::system, which
    // throws with the command text.
    check(std::system((command + " >/dev/null 2>&1").c_str()) == 0, "failed: " + command);
}

// One CA and a leaf signed by it.
void make_ca(const fs::path& dir, const std::string& name) {
    // -nodes leaves the key unencrypted, so no passphrase prompt blocks the run. The files are
    // named name.key and name.pem, which make_leaf later finds by the CA's name.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
        "' -keyout " + (dir / (name + ".key")).string() + " -out " + (dir / (name + ".pem")).string());
}

void make_leaf(const fs::path& dir, const std::string& name, const std::string& ca, const std::string& san) {
    const fs::path ext = dir / (name + ".ext");
    // The temporary ofstream is flushed and closed at the end of this statement, so the extension
    // file is complete before x509 reads it through -extfile.
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + name + "' -keyout " +
        (dir / (name + ".key")).string() + " -out " + (dir / (name + ".csr")).string());
    // -CAcreateserial creates a serial file beside the CA if there is none, so later leaves can be
    // signed by the same CA.
    run("openssl x509 -req -days 2 -in " + (dir / (name + ".csr")).string() + " -CA " +
        (dir / (ca + ".pem")).string() + " -CAkey " + (dir / (ca + ".key")).string() +
        " -CAcreateserial -extfile " + ext.string() + " -out " + (dir / (name + ".pem")).string());
}

}  // namespace

const Certificates& Certificates::get() {
    // dir is constructed before certs and therefore destroyed after it, so the files exist for the
    // whole program. Function-local statics are initialized only once, even across threads.
    static TempDir dir;
    // The lambda runs only on the first call. If an openssl run throws, the initialization does
    // not complete and the next call tries again.
    static const Certificates certs = [] {
        const fs::path d = dir.path();
        make_ca(d, "ca");
        make_ca(d, "other-ca");
        make_leaf(d, "server", "ca", "IP:127.0.0.1,DNS:localhost");
        make_leaf(d, "foreign", "other-ca", "IP:127.0.0.1,DNS:localhost");
        make_leaf(d, "misnamed", "ca", "DNS:elsewhere.invalid");
        return Certificates{d / "ca.pem",     d / "other-ca.pem", d / "server.pem",   d / "server.key",
                            d / "foreign.pem", d / "foreign.key",  d / "misnamed.pem", d / "misnamed.key"};
    }();
    return certs;
}

HttpsServer::HttpsServer(const fs::path& cert, const fs::path& key, std::map<std::string, Response> routes)
    : routes_(std::move(routes)) {
    // A client that stops reading must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The context is kept as void* so the header need not include OpenSSL; serve and the
    // destructor cast it back.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "SSL_CTX_new");
    ctx_ = ctx;
    check(SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1, "server key");

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free port; getsockname below reads it
    // back.
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listener_, 8) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, so serve sees listener_, ctx_ and routes_ already set.
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::serve() {
    while (!stop_) {
        pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
        // A timeout or poll error goes back to the stop_ check.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // These 5-second socket timeouts bound how long a blocking SSL_accept, SSL_read or
        // SSL_write can wait on a silent client.
        timeval timeout{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        // A failed handshake, for example one where the client rejects the certificate, skips
        // straight to cleanup.
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buf[4096];
            // Reading stops at the end of the headers; any request body is ignored. A read error
            // or close leaves a partial request.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            // For "GET /pt.zip HTTP/1.1" the first space is at 3, so start is 4, the next space is
            // at 11, and the path is "/pt.zip". With no space at all, npos+1 wraps to 0 and the
            // whole request becomes the path.
            const auto start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            const auto route = routes_.find(path);
            const Response response = route != routes_.end() ? route->second : Response{404, {}, {}};
            // Content-Length always gives the full body size, even when stalling, so the client
            // waits for bytes that never come.
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nContent-Length: " +
                               std::to_string(response.body.size()) + "\r\nConnection: close\r\n" +
                               response.extra_headers + "\r\n";
            // Example: with a 1000-byte body, stall_after 300 sends 300 bytes, stall_after 5000
            // sends 1000, and an unset stall_after sends 1000.
            const std::size_t body_sent = std::min(response.body.size(), response.stall_after.value_or(response.body.size()));
            std::string out = head + std::string(response.body.begin(), response.body.begin() + body_sent);
            std::size_t sent = 0;
            // The loop resumes from the offset already sent until everything is out or a write
            // fails.
            while (sent < out.size()) {
                const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent));
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            if (response.stall_after) {
                // The count rises only after the partial body has been written.
                ++stalled_;
                // Silent until the client goes (a read that ends) or the server does.
                while (!stop_) {
                    pollfd c{.fd = fd, .events = POLLIN, .revents = 0};
                    if (::poll(&c, 1, 50) <= 0) continue;
                    char byte;
                    // A byte that is read keeps the stall going. End of stream, an error or the
                    // receive timeout ends it.
                    if (SSL_read(ssl, &byte, 1) <= 0) break;
                }
            } else {
                SSL_shutdown(ssl);
            }
        }
        // Clears queued OpenSSL errors so they do not carry over to the next connection.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }
}

Bytes make_zip(const std::vector<ZipEntry>& entries) {
    // The archive must fit in this 1 MiB buffer. used tracks the bytes written, and the vector is
    // trimmed to it at the end.
    Bytes out(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    check(archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK, "zip open");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        // A fixed modification time keeps the entries independent of the clock.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
        case ZipEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // A regular file's size must be set before its header is written; directories and
            // symlinks carry no data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ZipEntry::Kind::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        }
        // Directories always get 0755, whatever their mode field says.
        archive_entry_set_perm(entry, e.kind == ZipEntry::Kind::Dir ? 0755 : e.mode);
        check(archive_write_header(a, entry) == ARCHIVE_OK, "zip header");
        if (e.kind == ZipEntry::Kind::File && !e.content.empty()) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the zip's trailing directory into the buffer before used is read.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

Bytes fixture_archive(const std::string& marker, std::size_t padding) {
    // The fixed seed makes the noise, and so the archive bytes and their hash, the same on every
    // run.
    std::mt19937 noise(7);
    std::string blob(padding, '\0');
    // Each byte takes the low bits of a 32-bit draw. The noise barely compresses, so padding adds
    // about as many bytes to the archive.
    for (auto& c : blob) c = static_cast<char>(noise());
    // The script prints only for the argument "version". Its second line carries the marker, and
    // $0 shows the path it ran as.
    const std::string adb = "#!/bin/sh\n"
                            "if [ \"$1\" = version ]; then\n"
                            "  echo 'Android Debug Bridge version 1.0.41'\n"
                            "  echo 'Version 37.0.1-" + marker + "'\n"
                            "  echo \"Installed as $0\"\n"
                            "fi\n";
    return make_zip({
        {"platform-tools/", ZipEntry::Kind::Dir, "", 0755},
        {"platform-tools/adb", ZipEntry::Kind::File, adb, 0755},
        {"platform-tools/NOTICE.txt", ZipEntry::Kind::File, "notice " + marker + "\n", 0644},
        {"platform-tools/source.properties", ZipEntry::Kind::File, "Pkg.Revision=37.0.1\n", 0644},
        {"platform-tools/lib64/blob.bin", ZipEntry::Kind::File, blob, 0644},
    });
}

platform_tools::Release release_for(const std::string& url, const Bytes& archive, const fs::path& ca) {
    return {.url = url, .size = archive.size(), .sha256 = sha256sum_of(archive), .ca_file = ca};
}

std::string run_output(const std::string& command) {
    // popen runs the command through /bin/sh. Only standard output is captured, and the exit
    // status from pclose is ignored.
    std::FILE* p = ::popen(command.c_str(), "r");
    check(p != nullptr, "popen");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string sha256sum_of(const Bytes& bytes) {
    TempDir dir;
    write_file(dir.path() / "file", bytes);
    const std::string out = run_output("sha256sum " + (dir.path() / "file").string());
    // sha256sum prints 64 hex digits followed by the file name, so the first 64 characters are the
    // digest.
    return out.substr(0, 64);
}

Child::Child(const fs::path& exe) {
    const std::string path = exe.string();
    // argv[0] is the copy's own path, and "30" makes a copy of sleep run 30 seconds unless it is
    // killed.
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    check(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) == 0, "spawning " + path);
}

Child::~Child() {
    // An unreaped child is killed and waited for, so no process outlives the test.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

bool Child::running() {
    if (reaped_) return false;
    // WNOHANG returns 0 while the child runs and its pid once it has ended. Marking it reaped
    // keeps status_ and prevents a second wait; an error return of -1 reports false.
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return r == 0;
}

int Child::wait_signal() {
    if (!reaped_) {
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    // A normal exit gives 0; a child killed by SIGKILL gives 9.
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

fs::path copy_sleep_as_adb(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path adb = folder / "adb";
    fs::copy_file("/bin/sleep", adb, fs::copy_options::overwrite_existing);
    // Sets mode 0711: the owner can read, write and execute, while others can only execute.
    fs::permissions(adb, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return adb;
}

}  // namespace quillory::testing
