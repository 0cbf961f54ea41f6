// The network watcher's probes on POSIX: firewalld over D-Bus (sd-bus),
// with polkit asked first so that no question ever brings up a password
// prompt.

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include "integration/firewalld.hpp"
#include "integration/sd_bus.hpp"
#include "quillory/core/log.hpp"
#include "quillory/server/local_addresses.hpp"

namespace quillory::network {

namespace firewalld {

namespace {

constexpr const char* service_name = "org.fedoraproject.FirewallD1";
constexpr const char* object_path = "/org/fedoraproject/FirewallD1";
constexpr const char* main_interface = "org.fedoraproject.FirewallD1";
constexpr const char* zone_interface = "org.fedoraproject.FirewallD1.zone";
constexpr std::uint64_t call_timeout_usec = 5'000'000;
constexpr const char* not_authorized = "org.fedoraproject.FirewallD1.NotAuthorizedException";

constexpr const char* polkit_name = "org.freedesktop.PolicyKit1";
constexpr const char* polkit_path = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* polkit_interface = "org.freedesktop.PolicyKit1.Authority";
// firewalld's polkit actions: `info` for the zone of an interface, the
// default zone and panic mode; `config.info` for a zone's or a service's
// settings, which Debian's policy grants only with an administrator's password.
constexpr const char* info_action = "org.fedoraproject.FirewallD1.info";
constexpr const char* settings_action = "org.fedoraproject.FirewallD1.config.info";

// A zone lists a handful of services; one that lists more is not walked,
// since every service is a call of its own.
constexpr std::size_t most_services = 128;

// NetworkManager's shared connections (its hotspots): the PC's address on
// the first one, and the zone it puts them in.
constexpr net::Ipv4Bytes shared_address{10, 42, 0, 1};
constexpr std::string_view shared_zone = "nm-shared";

constexpr const char* log_target = "quillory::network";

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
    std::optional<std::string> target;  // zones only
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

// polkit's answer for this process and an action, asked without
// interaction. firewalld asks polkit itself with interaction allowed, so a
// read that would need a password must never reach firewalld.
enum class Permission : std::uint8_t { Granted, Password, Denied };

// What the probes keep for the run (the watcher thread's only): whether
// firewalld refused a read outright, which leaves its zones unknown until
// the program starts again, and whether the user was told the firewall isn't
// checked (once).
struct Run {
    bool refused = false;
    bool told = false;
};

void tell(Run& run, std::string_view line) {
    if (std::exchange(run.told, true)) return;
    QLOG_INFO(log_target, std::string(line));
}

std::string unchecked_line(const char* action, Permission permission) {
    const bool zones = std::string_view(action) == info_action;
    const std::string_view what = zones ? "which zone a network is in" : "which ports a zone opens";
    const std::string_view left_out = zones ? "the firewall and public networks" : "the firewall";
    if (permission == Permission::Password) {
        return fmt::format("firewalld shows {} only after an administrator's password, so Quillory doesn't check {}; "
                           "a polkit rule that grants {} to this user lets it check without asking",
                           what, left_out, action);
    }
    return fmt::format("firewalld doesn't show this user {}, so Quillory doesn't check {}", what, left_out);
}

constexpr std::string_view refused_line =
    "firewalld refused to show its zones to this user, so Quillory doesn't check the firewall or public networks "
    "until it starts again";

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

    // Whether this process may read with `action`. Without polkit on the
    // bus firewalld lets only root read, and nothing can prompt: Granted,
    // and firewalld's answer decides.
    Result<Permission> permission(const char* action) {
        const char* unique = nullptr;
        if (const int r = sd_bus_get_unique_name(bus_.get(), &unique); r < 0) {
            return fail_errno(-r, "reading this connection's bus name");
        }
        BusError error;
        sd_bus_message* reply = nullptr;
        // Subject: this connection, as firewalld names the caller to polkit;
        // no details, flags 0 (no interaction), no cancellation id.
        int r = sd_bus_call_method(bus_.get(), polkit_name, polkit_path, polkit_interface, "CheckAuthorization",
                                   &error.error, &reply, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s",
                                   unique, action, 0, 0u, "");
        if (r < 0) {
            if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
                return Permission::Granted;
            }
            return std::unexpected(bus_failure(error, r).context(fmt::format("asking polkit about {}", action)));
        }
        Message owned(reply);
        int authorized = 0;
        int challenge = 0;
        if ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, "bba{ss}")) < 0 ||
            (r = sd_bus_message_read(reply, "bb", &authorized, &challenge)) < 0) {
            return fail_errno(-r, "reading polkit's answer");
        }
        if (authorized) return Permission::Granted;
        return challenge ? Permission::Password : Permission::Denied;
    }

    // Whether firewalld answered a call with "not authorized".
    bool refused() const { return refused_; }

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

    // Whether the zone lets a connection to `port` over TCP in. A zone
    // without a target, or with more services than are walked, is an error.
    Result<bool> zone_admits(const std::string& zone, std::uint16_t port) {
        auto settings = settings_of(zone_interface, "getZoneSettings2", zone);
        if (!settings) return std::unexpected(std::move(settings.error()).context(fmt::format("reading zone {}", zone)));
        if (!settings->target) return fail(fmt::format("reading zone {}: firewalld gave no target", zone));
        if (!refuses_unmatched(*settings->target) || opens_tcp_port(settings->ports, port)) return true;
        auto& services = settings->services;
        std::sort(services.begin(), services.end());
        services.erase(std::unique(services.begin(), services.end()), services.end());
        if (services.size() > most_services) {
            return fail(fmt::format("reading zone {}: it lists {} services, more than the {} Quillory reads", zone,
                                    services.size(), most_services));
        }
        for (const auto& service : services) {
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
        if (r < 0) {
            refused_ = refused_ || error.is(not_authorized);
            return std::unexpected(bus_failure(error, r));
        }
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
    bool refused_ = false;
};

// Whether polkit lets this process read with `action`; a refusal is told
// once in the run.
Result<bool> may_read(Session& session, const char* action, Run& run) {
    auto permission = session.permission(action);
    if (!permission) return std::unexpected(std::move(permission.error()));
    if (*permission == Permission::Granted) return true;
    tell(run, unchecked_line(action, *permission));
    return false;
}

// A failed read: firewalld's "not authorized" leaves its zones unknown for
// the rest of the run (nothing to report); any other failure is the error.
template <typename T>
Result<T> unless_refused(Session& session, Run& run, Error error, T nothing) {
    if (!session.refused()) return std::unexpected(std::move(error));
    run.refused = true;
    tell(run, refused_line);
    return nothing;
}

// An interface that is up with a local IPv4 address, and its zone.
struct ActiveInterface {
    std::string name;
    bool hotspot = false;  // carries NetworkManager's shared address, or is in its zone
    std::string zone{};
};

std::vector<ActiveInterface> active_interfaces() {
    std::vector<ActiveInterface> out;
    const auto shared = net::IpAddr::v4(shared_address);
    for (const auto& address : server::lan_ipv4_addresses()) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == address.name; });
        if (it == out.end()) it = out.insert(out.end(), ActiveInterface{address.name});
        it->hotspot = it->hotspot || address.ip == shared;
    }
    return out;
}

bool shared_hotspot_active() {
    const auto shared = net::IpAddr::v4(shared_address);
    const auto lan = server::lan_ipv4_addresses();
    return std::any_of(lan.begin(), lan.end(), [&](const auto& a) { return a.ip == shared; });
}

// A session with firewalld and the active interfaces with their zones.
struct Zones {
    Session session;
    std::vector<ActiveInterface> interfaces;
};

// None when there is nothing to read: no active interface, no firewalld, or
// its zones unknown to this process (not allowed, or refused in this run).
Result<std::optional<Zones>> read_zones(const std::optional<std::string>& address, Run& run) {
    auto interfaces = active_interfaces();
    if (interfaces.empty() || run.refused) return std::nullopt;
    auto opened = Session::open(address);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return std::nullopt;
    Zones zones{std::move(**opened), std::move(interfaces)};
    auto readable = may_read(zones.session, info_action, run);
    if (!readable) return std::unexpected(std::move(readable.error()));
    if (!*readable) return std::nullopt;
    for (auto& interface : zones.interfaces) {
        auto zone = zones.session.zone_of(interface.name);
        if (!zone) return unless_refused(zones.session, run, zone.error(), std::optional<Zones>());
        interface.zone = std::move(*zone);
        interface.hotspot = interface.hotspot || interface.zone == shared_zone;
    }
    return zones;
}

// Whether an active interface is this PC's hotspot, by its address or its
// zone. When firewalld can't tell (not there, not allowed, failing), the
// address decides; the Public-network check of the same pass reports a failure.
bool hotspot_active(const std::optional<std::string>& address, Run& run) {
    if (shared_hotspot_active()) return true;
    auto read = read_zones(address, run);
    if (!read || !*read) return false;
    const auto& interfaces = (*read)->interfaces;
    return std::any_of(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.hotspot; });
}

Result<FirewallVerdict> verdict(const std::optional<std::string>& address, const FirewallQuery& query, Run& run) {
    constexpr auto unknown = FirewallVerdict::Allowed;  // nothing to report
    if (!query.port) return fail("the server doesn't listen yet");
    auto read = read_zones(address, run);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return unknown;
    auto& [session, interfaces] = **read;
    std::vector<std::string> zones;  // the profile's, each once
    for (auto& i : interfaces) {
        if (i.hotspot != (query.profile == Profile::Public)) continue;
        if (std::find(zones.begin(), zones.end(), i.zone) == zones.end()) zones.push_back(std::move(i.zone));
    }
    if (zones.empty()) return FirewallVerdict::Allowed;

    auto panic = session.panic_mode();
    if (!panic) return unless_refused(session, run, panic.error(), unknown);
    if (*panic) return FirewallVerdict::BlocksAllInbound;
    auto readable = may_read(session, settings_action, run);
    if (!readable) return std::unexpected(std::move(readable.error()));
    if (!*readable) return unknown;
    for (const auto& zone : zones) {
        auto admits = session.zone_admits(zone, *query.port);
        if (!admits) return unless_refused(session, run, admits.error(), unknown);
        if (!*admits) return FirewallVerdict::NoRule;
    }
    return FirewallVerdict::Allowed;
}

Result<std::vector<std::string>> public_interfaces(const std::optional<std::string>& address, Run& run) {
    std::vector<std::string> names;
    auto read = read_zones(address, run);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return names;
    for (auto& interface : (*read)->interfaces) {
        if (interface.zone == "public") names.push_back(std::move(interface.name));
    }
    return names;
}

}  // namespace

Probes probes(std::optional<std::string> bus_address) {
    auto run = std::make_shared<Run>();
    return Probes{
        .hotspot_active = [bus_address, run] { return hotspot_active(bus_address, *run); },
        .firewall_verdict = [bus_address, run](const FirewallQuery& query) { return verdict(bus_address, query, *run); },
        .public_networks = [bus_address, run] { return public_interfaces(bus_address, *run); },
    };
}

}  // namespace firewalld

Result<Probes> open_probes() { return firewalld::probes(); }

}  // namespace quillory::network
