// The floors that the real program's pen path is measured against, and the
// sender that feeds them (pen_path.py runs all three):
//
//   pen_floor receive <port>            a blocking recvmmsg loop and nothing else
//   pen_floor handoff <port>            the same, handing each datagram to a second
//                                       thread through a mutex and a condition variable
//   pen_floor send <ip> <port> <rate> <seconds> <size>
//                                       datagrams of <size> bytes at a fixed rate
//
// The receivers run until they are ended (SIGTERM). Each datagram's bytes
// are read, as the program reads them, so that no work is left out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t batch = 16;
constexpr std::size_t slot = 2049;

volatile std::uint64_t sink = 0;

std::uint64_t digest(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

int bound_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("pen_floor: bind");
        std::exit(1);
    }
    return fd;
}

// Calls `each` with every datagram as a blocking recvmmsg hands them over.
template <class Each>
[[noreturn]] void receive(int fd, Each each) {
    std::vector<std::uint8_t> buffers(batch * slot);
    std::array<mmsghdr, batch> headers{};
    std::array<iovec, batch> slices{};
    for (;;) {
        for (std::size_t i = 0; i < batch; ++i) {
            slices[i] = iovec{buffers.data() + i * slot, slot};
            headers[i].msg_hdr = msghdr{};
            headers[i].msg_hdr.msg_iov = &slices[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, headers.data(), batch, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < n; ++i) each(buffers.data() + static_cast<std::size_t>(i) * slot, headers[i].msg_len);
    }
}

[[noreturn]] void handoff(int fd) {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::vector<std::uint8_t>> queue;
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            auto datagram = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            sink = sink + digest(datagram.data(), datagram.size());
        }
    });
    receive(fd, [&](const std::uint8_t* data, std::size_t size) {
        {
            std::lock_guard lock(mutex);
            queue.emplace_back(data, data + size);
        }
        ready.notify_one();
    });
}

void send(const char* ip, std::uint16_t port, double rate, double seconds, std::size_t size) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    std::vector<std::uint8_t> payload(size, 0x5a);
    const auto count = static_cast<std::uint64_t>(rate * seconds);
    const auto period_ns = static_cast<std::int64_t>(1e9 / rate);
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::memcpy(payload.data(), &i, sizeof i);
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        next.tv_nsec += period_ns;
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "receive" && argc == 3) {
        receive(bound_socket(static_cast<std::uint16_t>(std::atoi(argv[2]))),
                [](const std::uint8_t* data, std::size_t size) { sink = sink + digest(data, size); });
    }
    if (mode == "handoff" && argc == 3) handoff(bound_socket(static_cast<std::uint16_t>(std::atoi(argv[2]))));
    if (mode == "send" && argc == 7) {
        send(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), std::atof(argv[4]), std::atof(argv[5]),
             static_cast<std::size_t>(std::atoi(argv[6])));
        return 0;
    }
    std::fprintf(stderr, "usage: pen_floor receive <port> | handoff <port> | send <ip> <port> <rate> <seconds> <size>\n");
    return 2;
}
