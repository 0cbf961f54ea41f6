#include "xvfb.hpp"

#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillory::test {

namespace {
constexpr const char* binary = "/usr/bin/Xvfb";
}

bool Xvfb::installed() { return ::access(binary, X_OK) == 0; }

Xvfb::Xvfb(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Xvfb writes the display number it chose to this descriptor once it
    // takes clients.
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv_text{"Xvfb", "-displayfd", fd, "-nolisten", "tcp"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        // It must not outlive a test that crashed, nor hold the test's output
        // open (the runner waits for its end).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor Xvfb keeps
        ::execv(binary, argv.data());
        ::_exit(127);
    }
    if (null >= 0) ::close(null);
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string Xvfb::socket_path() const { return "/tmp/.X11-unix/X" + display_.substr(1); }

void Xvfb::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

NoXServer::NoXServer() {
    // X display N listens on TCP port 6000 + N; a free port is far above 6000.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length) != 0 || ntohs(a.sin_port) <= 6000) {
        std::abort();
    }
    display_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port) - 6000);
}

NoXServer::~NoXServer() { ::close(socket_); }

}  // namespace quillory::test
