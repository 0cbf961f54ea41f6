// The network watcher's probes on POSIX: firewalld over D-Bus (sd-bus).

#include <charconv>
#include <cstring>
#include <map>
#include <memory>

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include "integration/firewalld.hpp"
#include "integration/sd_bus.hpp"
#include "quillory/server/local_addresses.hpp"

namespace quillory::network {

namespace firewalld {

namespace {

constexpr const char* service_name = "org.fedoraproject.FirewallD1";
constexpr const char* object_path = "/org/fedoraproject/FirewallD1";
constexpr const char* main_interface = "org.fedoraproject.FirewallD1";
constexpr const char* zone_interface = "org.fedoraproject.FirewallD1.zone";
constexpr std::uint64_t call_timeout_usec = 5'000'000;

using dbus::Bus;
using dbus::BusError;
using dbus::bus_failure;
using dbus::Message;

// A port or port range ("4242", "4000-4300") and its protocol, as firewalld lists them.
struct PortEntry {
    std::string port;
    std::string protocol;
};

// What the probes read of a zone's or a service's settings.
struct Settings {
    std::string target;  // zones only
    std::vector<PortEntry> ports;
    std::vector<std::string> services;  // zones only
};

std::optional<std::uint32_t> parse_port(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool opens_tcp_port(const std::vector<PortEntry>& ports, std::uint16_t port) {
    for (const auto& entry : ports) {
        if (entry.protocol != "tcp") continue;
        const std::string_view spec = entry.port;
        const auto dash = spec.find('-');
        const auto first = parse_port(spec.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : parse_port(spec.substr(dash + 1));
        if (first && last && *first <= port && port <= *last) return true;
    }
    return false;
}

// Targets under which a connection that no rule accepts is refused or dropped.
bool refuses_unmatched(std::string_view target) {
    return target == "default" || target == "%%REJECT%%" || target == "REJECT" || target == "DROP";
}

// sd-bus readers: 0 or more on success, a negative errno otherwise.
int read_strings(sd_bus_message* m, std::vector<std::string>& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s");
    if (r < 0) return r;
    const char* text = nullptr;
    while ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &text)) > 0) out.emplace_back(text);
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int read_ports(sd_bus_message* m, std::vector<PortEntry>& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ss)");
    if (r < 0) return r;
    const char* port = nullptr;
    const char* protocol = nullptr;
    while ((r = sd_bus_message_read(m, "(ss)", &port, &protocol)) > 0) out.push_back(PortEntry{port, protocol});
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The a{sv} of getZoneSettings2 and getServiceSettings2; keys not needed are skipped.
int read_settings(sd_bus_message* m, Settings& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key_text = nullptr;
        if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_STRING, &key_text)) < 0) return r;
        const std::string key = key_text;
        if (key == "target") {
            const char* target = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &target)) < 0) return r;
            out.target = target;
        } else if (key == "ports" || key == "services") {
            const char* contents = key == "ports" ? "a(ss)" : "as";
            if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
            r = key == "ports" ? read_ports(m, out.ports) : read_strings(m, out.services);
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// One conversation with firewalld.
class Session {
public:
    // None when there is no bus to connect to or no firewalld on it.
    static Result<std::optional<Session>> open(const std::optional<std::string>& address) {
        sd_bus* raw = nullptr;
        int r = 0;
        if (address) {
            if ((r = sd_bus_new(&raw)) < 0) return fail_errno(-r, "creating a D-Bus connection");
            Bus bus(raw);
            sd_bus_set_bus_client(raw, 1);
            if (sd_bus_set_address(raw, address->c_str()) < 0 || sd_bus_start(raw) < 0) return std::nullopt;
            raw = bus.release();
        } else if (sd_bus_open_system(&raw) < 0) {
            return std::nullopt;
        }
        Session session{Bus(raw)};
        sd_bus_set_method_call_timeout(raw, call_timeout_usec);

        BusError error;
        sd_bus_message* reply = nullptr;
        r = sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error.error, &reply, "s", service_name);
        if (r < 0) return std::unexpected(bus_failure(error, r).context("asking the bus for firewalld"));
        Message owned(reply);
        int running = 0;
        if ((r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_BOOLEAN, &running)) < 0) {
            return fail_errno(-r, "reading the bus's answer");
        }
        if (!running) return std::nullopt;
        return session;
    }

    // The zone of an interface; the default zone for one firewalld assigns to none.
    Result<std::string> zone_of(const std::string& interface) {
        auto zone = call_for_string(zone_interface, "getZoneOfInterface", interface.c_str());
        if (!zone) return with_context(std::move(zone), fmt::format("asking firewalld for the zone of {}", interface));
        if (!zone->empty()) return zone;
        if (!default_zone_) {
            auto found = call_for_string(main_interface, "getDefaultZone", nullptr);
            if (!found) return with_context(std::move(found), "asking firewalld for its default zone");
            default_zone_ = std::move(*found);
        }
        return *default_zone_;
    }

    Result<bool> panic_mode() {
        auto reply = call(main_interface, "queryPanicMode", nullptr);
        if (!reply) return std::unexpected(std::move(reply.error()).context("asking firewalld for panic mode"));
        int on = 0;
        if (const int r = sd_bus_message_read_basic(reply->get(), SD_BUS_TYPE_BOOLEAN, &on); r < 0) {
            return fail_errno(-r, "reading firewalld's answer");
        }
        return on != 0;
    }

    // Whether the zone lets a connection to `port` over TCP in.
    Result<bool> zone_admits(const std::string& zone, std::uint16_t port) {
        auto settings = settings_of(zone_interface, "getZoneSettings2", zone);
        if (!settings) return std::unexpected(std::move(settings.error()).context(fmt::format("reading zone {}", zone)));
        if (!refuses_unmatched(settings->target) || opens_tcp_port(settings->ports, port)) return true;
        for (const auto& service : settings->services) {
            auto opened = settings_of(main_interface, "getServiceSettings2", service);
            if (!opened) {
                return std::unexpected(std::move(opened.error()).context(fmt::format("reading service {}", service)));
            }
            if (opens_tcp_port(opened->ports, port)) return true;
        }
        return false;
    }

private:
    explicit Session(Bus bus) : bus_(std::move(bus)) {}

    Result<Message> call(const char* interface, const char* method, const char* argument) {
        BusError error;
        sd_bus_message* reply = nullptr;
        const int r = argument ? sd_bus_call_method(bus_.get(), service_name, object_path, interface, method,
                                                    &error.error, &reply, "s", argument)
                               : sd_bus_call_method(bus_.get(), service_name, object_path, interface, method,
                                                    &error.error, &reply, nullptr);
        if (r < 0) return std::unexpected(bus_failure(error, r));
        return Message(reply);
    }

    Result<std::string> call_for_string(const char* interface, const char* method, const char* argument) {
        auto reply = call(interface, method, argument);
        if (!reply) return std::unexpected(std::move(reply.error()));
        const char* text = nullptr;
        if (const int r = sd_bus_message_read_basic(reply->get(), SD_BUS_TYPE_STRING, &text); r < 0) {
            return fail_errno(-r, "reading firewalld's answer");
        }
        return std::string(text);
    }

    Result<Settings> settings_of(const char* interface, const char* method, const std::string& name) {
        auto reply = call(interface, method, name.c_str());
        if (!reply) return std::unexpected(std::move(reply.error()));
        Settings settings;
        if (const int r = read_settings(reply->get(), settings); r < 0) {
            return fail_errno(-r, "reading firewalld's answer");
        }
        return settings;
    }

    Bus bus_;
    std::optional<std::string> default_zone_;
};

// An interface that is up with a local IPv4 address.
struct ActiveInterface {
    std::string name;
    bool hotspot = false;  // carries the hotspot address
};

std::vector<ActiveInterface> active_interfaces() {
    std::vector<ActiveInterface> out;
    const auto hotspot = net::IpAddr::v4(server::hotspot_address);
    for (const auto& address : server::lan_ipv4_addresses()) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == address.name; });
        if (it == out.end()) it = out.insert(out.end(), ActiveInterface{address.name});
        it->hotspot = it->hotspot || address.ip == hotspot;
    }
    return out;
}

Result<FirewallVerdict> verdict(const std::optional<std::string>& address, const FirewallQuery& query) {
    if (!query.port) return fail("the server doesn't listen yet");
    std::vector<std::string> interfaces;
    for (auto& i : active_interfaces()) {
        if (i.hotspot == (query.profile == Profile::Public)) interfaces.push_back(std::move(i.name));
    }
    if (interfaces.empty()) return FirewallVerdict::Allowed;
    auto session = Session::open(address);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) return FirewallVerdict::Allowed;
    auto panic = (*session)->panic_mode();
    if (!panic) return std::unexpected(std::move(panic.error()));
    if (*panic) return FirewallVerdict::BlocksAllInbound;
    std::vector<std::string> checked;
    for (const auto& interface : interfaces) {
        auto zone = (*session)->zone_of(interface);
        if (!zone) return std::unexpected(std::move(zone.error()));
        if (std::find(checked.begin(), checked.end(), *zone) != checked.end()) continue;
        auto admits = (*session)->zone_admits(*zone, *query.port);
        if (!admits) return std::unexpected(std::move(admits.error()));
        if (!*admits) return FirewallVerdict::NoRule;
        checked.push_back(std::move(*zone));
    }
    return FirewallVerdict::Allowed;
}

Result<std::vector<std::string>> public_interfaces(const std::optional<std::string>& address) {
    std::vector<std::string> names;
    const auto interfaces = active_interfaces();
    if (interfaces.empty()) return names;
    auto session = Session::open(address);
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) return names;
    for (const auto& interface : interfaces) {
        auto zone = (*session)->zone_of(interface.name);
        if (!zone) return std::unexpected(std::move(zone.error()));
        if (*zone == "public") names.push_back(interface.name);
    }
    return names;
}

}  // namespace

Probes probes(std::optional<std::string> bus_address) {
    return Probes{
        .hotspot_active = [] { return server::hotspot_active(); },
        .firewall_verdict = [bus_address](const FirewallQuery& query) { return verdict(bus_address, query); },
        .public_networks = [bus_address] { return public_interfaces(bus_address); },
    };
}

}  // namespace firewalld

Result<Probes> open_probes() { return firewalld::probes(); }

}  // namespace quillory::network
