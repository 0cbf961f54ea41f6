#pragma once
// The mDNS advertisement that lets the mobile app find this PC on the local
// network (DNS-SD service "_quillory._tcp.local."). `advertise` starts a
// responder inside this process, on its own thread, and registers one service:
//
//   instance name  the PC name, as one label (the responder escapes "." and "\")
//   host name      "quillory-" + the first 4 bytes of the PC id in lower-case hex + ".local."
//   port           the server's TCP port
//   addresses      the machine's current addresses on every interface, kept up to date
//   TXT            v=2 (the link protocol's version) and id=<PC id, base64url, no padding>
//   lifetimes      120 s for address and SRV records, 4500 s for the others
//
// Dropping the `MdnsAdvertiser` (or `stop`) withdraws the service with goodbye
// packets and shuts the responder down; it never waits on the network.
//
// POSIX: Avahi's embeddable core (no system daemon needed, no files read).
// Windows: the system's own responder (DnsServiceRegister, Windows 10 1809
// and later); where it is missing the advertisement fails and the server
// runs on without it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/protocol/message.hpp"

namespace quillory::mdns {

inline constexpr const char* service_type = "_quillory._tcp.local.";

class MdnsAdvertiser {
public:
    struct Daemon;  // the running responder

    MdnsAdvertiser(std::string fullname, std::unique_ptr<Daemon> daemon);
    MdnsAdvertiser(MdnsAdvertiser&&) noexcept;
    MdnsAdvertiser& operator=(MdnsAdvertiser&&) noexcept;
    ~MdnsAdvertiser();

    // The registered instance's full name, e.g. "My\.PC._quillory._tcp.local.".
    const std::string& fullname() const { return fullname_; }

    // Withdraws the service and stops the responder; later calls do nothing.
    void stop();

private:
    std::string fullname_;
    std::unique_ptr<Daemon> daemon_;
};

// "quillory-{8 hex digits}.local.", from PC id bytes 0 to 3.
std::string host_name(const PcId& pc_id);

// What is registered for this PC, the same on every system.
struct ServiceRecord {
    std::string instance;  // the PC name, unescaped
    std::string host;      // host_name()
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // v=2, id=<PC id>
};
ServiceRecord service_record(const PcId& pc_id, std::string_view pc_name, std::uint16_t port);

// The instance's full name: the instance as one label ("." and "\"
// escaped), then the service type.
std::string full_name(std::string_view instance);

// Starts the responder and registers the service. Fails with the responder's
// own error text when it can't start (no usable socket, for instance) or
// refuses the registration (an instance name over 63 bytes, for instance).
Result<MdnsAdvertiser> advertise(const PcId& pc_id, std::string_view pc_name, std::uint16_t port);

}  // namespace quillory::mdns
