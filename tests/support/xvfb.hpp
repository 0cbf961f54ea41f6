#pragma once
// A real X server for tests: Xvfb on a display number it picks itself.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillory::test {

class Xvfb {
public:
    static bool installed();

    // Starts Xvfb with these extra arguments and waits until it takes clients.
    explicit Xvfb(const std::vector<std::string>& args = {"-screen", "0", "1280x1024x24"});
    // Ends it unless it was stopped.
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool started() const { return !display_.empty(); }
    // ":N", for DISPLAY.
    const std::string& display() const { return display_; }
    // The folder entry of its local socket.
    std::string socket_path() const;
    pid_t pid() const { return pid_; }
    // Ends it now: every client loses its connection. (SIGTERM, so it
    // leaves no stale lock behind for the next server to race over.)
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A display name where no X server answers: a loopback TCP port that is
// bound, so nobody else takes it, but not listening.
class NoXServer {
public:
    NoXServer();
    ~NoXServer();
    NoXServer(const NoXServer&) = delete;
    NoXServer& operator=(const NoXServer&) = delete;
    const std::string& display() const { return display_; }

private:
    int socket_ = -1;
    std::string display_;
};

}  // namespace quillory::test
