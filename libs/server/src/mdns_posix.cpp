#include "quillory/server/mdns.hpp"

#include <fcntl.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>
#include <fmt/format.h>

#include "quillory/core/log.hpp"

namespace quillory::mdns {

namespace {

constexpr const char* log_target = "quillory_server::mdns";
constexpr const char* responder_target = "quillory_server::mdns::responder";
constexpr const char* dns_sd_type = "_quillory._tcp";

// The responder's own messages go to our log, under their own target.
void forward_avahi_log(AvahiLogLevel level, const char* text) {
    switch (level) {
        case AVAHI_LOG_ERROR: QLOG_ERROR(responder_target, text); break;
        case AVAHI_LOG_WARN: QLOG_WARN(responder_target, text); break;
        case AVAHI_LOG_NOTICE:
        case AVAHI_LOG_INFO: QLOG_INFO(responder_target, text); break;
        default: QLOG_DEBUG(responder_target, text); break;
    }
}

Error avahi_error(int code, std::string context) { return Error(avahi_strerror(code)).context(std::move(context)); }

// The descriptors open now, by number.
std::set<int> open_descriptors() {
    std::set<int> fds;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        try {
            fds.insert(std::stoi(it->path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    return fds;
}

// The responder opens its sockets and its wake-up pipe without close-on-exec:
// a program that something other than our process helper starts (which
// closes everything above the standard streams) would keep them.
void close_on_exec_since(const std::set<int>& before) {
    for (const int fd : open_descriptors()) {
        if (before.contains(fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

// Everything the responder's thread touches. Once the thread runs, fields
// are used only on it or under the poll's lock.
struct MdnsAdvertiser::Daemon {
    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    AvahiSEntryGroup* group = nullptr;
    AvahiStringList* txt = nullptr;
    std::string instance;
    std::uint16_t port = 0;

    ~Daemon() {
        if (poll) avahi_threaded_poll_stop(poll);  // joins the thread
        // Freeing the group queues goodbye packets; freeing the server sends them.
        if (group) avahi_s_entry_group_free(group);
        if (server) avahi_server_free(server);
        if (poll) avahi_threaded_poll_free(poll);
        if (txt) avahi_string_list_free(txt);
    }

    // Adds the service to the (empty) group; the server's current host name
    // goes into the SRV record.
    int add_service() {
        return avahi_server_add_service_strlst(server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                               instance.c_str(), dns_sd_type, "local", nullptr, port, txt);
    }

    void publish() {
        if (!group) return;
        int rc = AVAHI_OK;
        if (avahi_s_entry_group_is_empty(group)) rc = add_service();
        if (rc == AVAHI_OK && avahi_s_entry_group_get_state(group) == AVAHI_ENTRY_GROUP_UNCOMMITED) {
            rc = avahi_s_entry_group_commit(group);
        }
        if (rc != AVAHI_OK) QLOG_WARN(log_target, fmt::format("can't publish the service: {}", avahi_strerror(rc)));
    }

    static void on_server(AvahiServer* s, AvahiServerState state, void* userdata) {
        auto* d = static_cast<Daemon*>(userdata);
        switch (state) {
            case AVAHI_SERVER_RUNNING:
                d->publish();
                break;
            case AVAHI_SERVER_COLLISION: {
                // Another machine holds our host name: take the next one.
                char* next = avahi_alternative_host_name(avahi_server_get_host_name(s));
                QLOG_WARN(log_target, fmt::format("host name in use on the network, trying {}", next));
                avahi_server_set_host_name(s, next);
                avahi_free(next);
                break;
            }
            case AVAHI_SERVER_REGISTERING:
                // A new host name: the SRV record must be rebuilt once it is established.
                if (d->group) avahi_s_entry_group_reset(d->group);
                break;
            case AVAHI_SERVER_FAILURE:
                QLOG_WARN(log_target, fmt::format("mDNS responder failed: {}", avahi_strerror(avahi_server_errno(s))));
                break;
            default:
                break;
        }
    }

    static void on_group(AvahiServer*, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* d = static_cast<Daemon*>(userdata);
        if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
        // Another PC on the network uses the same name: take the next one.
        char* next = avahi_alternative_service_name(d->instance.c_str());
        QLOG_WARN(log_target, fmt::format("service name in use on the network, trying {}", next));
        d->instance = next;
        avahi_free(next);
        avahi_s_entry_group_reset(g);
        d->publish();
    }
};

MdnsAdvertiser::MdnsAdvertiser(std::string fullname, std::unique_ptr<Daemon> daemon)
    : fullname_(std::move(fullname)), daemon_(std::move(daemon)) {}
MdnsAdvertiser::MdnsAdvertiser(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser& MdnsAdvertiser::operator=(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser::~MdnsAdvertiser() = default;

void MdnsAdvertiser::stop() { daemon_.reset(); }

Result<MdnsAdvertiser> advertise(const PcId& pc_id, std::string_view pc_name, std::uint16_t port) {
    static std::once_flag log_hook;
    std::call_once(log_hook, [] { avahi_set_log_function(forward_avahi_log); });

    auto d = std::make_unique<MdnsAdvertiser::Daemon>();
    const auto fds_before = open_descriptors();
    d->poll = avahi_threaded_poll_new();
    if (!d->poll) return fail(Error("out of memory").context("starting the mDNS responder"));

    const auto record = service_record(pc_id, pc_name, port);
    d->instance = record.instance;
    d->port = record.port;
    for (const auto& [key, value] : record.txt) d->txt = avahi_string_list_add_pair(d->txt, key.c_str(), value.c_str());

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    std::string host = record.host;
    host.resize(host.size() - std::string_view(".local.").size());
    config.host_name = avahi_strdup(host.c_str());
    config.domain_name = avahi_strdup("local");
    // Only what the app needs: the service and the host's addresses.
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.enable_wide_area = 0;
    config.enable_reflector = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.publish_a_on_ipv6 = 0;
    int error = 0;
    d->server = avahi_server_new(avahi_threaded_poll_get(d->poll), &config, &MdnsAdvertiser::Daemon::on_server, d.get(), &error);
    avahi_server_config_free(&config);
    close_on_exec_since(fds_before);
    if (!d->server) return fail(avahi_error(error, "starting the mDNS responder"));

    // Built now so that a name the responder refuses is reported here; it
    // is committed once the host name is established.
    d->group = avahi_s_entry_group_new(d->server, &MdnsAdvertiser::Daemon::on_group, d.get());
    if (!d->group) return fail(avahi_error(avahi_server_errno(d->server), "registering the mDNS service"));
    if (int rc = d->add_service(); rc != AVAHI_OK) return fail(avahi_error(rc, "registering the mDNS service"));
    if (avahi_server_get_state(d->server) == AVAHI_SERVER_RUNNING) d->publish();

    std::string fullname = full_name(d->instance);
    if (avahi_threaded_poll_start(d->poll) < 0) return fail(Error("can't start its thread").context("starting the mDNS responder"));

    QLOG_INFO(log_target, fmt::format("advertising {}", service_type), {"port", port});
    return MdnsAdvertiser(std::move(fullname), std::move(d));
}

}  // namespace quillory::mdns
