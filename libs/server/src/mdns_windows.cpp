// The advertisement through Windows' own mDNS responder.

#include "quillory/server/mdns_windows.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "quillory/core/log.hpp"
#include "quillory/core/win32.hpp"

namespace quillory::mdns {

namespace {

constexpr const char* log_target = "quillory_server::mdns";

// Everything the system reads while the registration lives. Windows answers
// on a thread of its own at a time of its choosing, also after a
// deregistration was asked for, and stopping must not wait for it: so a
// registration, once handed over, stays allocated for the rest of the run
// (one small record per advertisement).
struct Registration {
    std::wstring instance;
    std::wstring host;
    std::vector<std::wstring> keys, values;
    std::vector<PWSTR> key_pointers, value_pointers;
    DNS_SERVICE_INSTANCE service{};
    DNS_SERVICE_REGISTER_REQUEST request{};
};

// A function of dnsapi.dll by name; null when it has none.
template <typename Function>
Function dnsapi_function(HMODULE dnsapi, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dnsapi, name)));
}

void WINAPI on_registered(DWORD status, void*, DNS_SERVICE_INSTANCE* instance) {
    if (status != ERROR_SUCCESS) {
        QLOG_WARN(log_target, fmt::format("the system's mDNS responder refused the service: {}",
                                          Error::from_code(std::error_code(static_cast<int>(status), std::system_category())).joined()));
    }
    // The instance handed back is the system's copy.
    if (instance) {
        if (auto free_instance = dnsapi_function<void(WINAPI*)(DNS_SERVICE_INSTANCE*)>(
                GetModuleHandleW(L"dnsapi.dll"), "DnsServiceFreeInstance")) {
            free_instance(instance);
        }
    }
}

Registration* build(const ServiceRecord& record) {
    auto* r = new Registration;
    // The system wants the full name, without the root's final dot.
    std::string full = full_name(record.instance);
    full.pop_back();
    r->instance = win32::wide(full);
    std::string host = record.host;
    host.pop_back();
    r->host = win32::wide(host);
    for (const auto& [key, value] : record.txt) {
        r->keys.push_back(win32::wide(key));
        r->values.push_back(win32::wide(value));
    }
    for (std::size_t i = 0; i < r->keys.size(); ++i) {
        r->key_pointers.push_back(r->keys[i].data());
        r->value_pointers.push_back(r->values[i].data());
    }
    r->service.pszInstanceName = r->instance.data();
    r->service.pszHostName = r->host.data();
    // No addresses: the responder advertises the machine's own.
    r->service.wPort = record.port;
    r->service.dwPropertyCount = static_cast<DWORD>(r->keys.size());
    r->service.keys = r->key_pointers.data();
    r->service.values = r->value_pointers.data();
    r->request.Version = DNS_QUERY_REQUEST_VERSION1;
    r->request.InterfaceIndex = 0;  // every interface
    r->request.pServiceInstance = &r->service;
    r->request.pRegisterCompletionCallback = on_registered;
    return r;
}

}  // namespace

struct MdnsAdvertiser::Daemon {
    windows_dns::Calls calls;
    Registration* registration = nullptr;  // see Registration: never freed once handed over

    ~Daemon() {
        // Sent and not waited for; an error changes nothing now.
        if (registration) (void)calls.deregister_service(&registration->request, nullptr);
    }
};

MdnsAdvertiser::MdnsAdvertiser(std::string fullname, std::unique_ptr<Daemon> daemon)
    : fullname_(std::move(fullname)), daemon_(std::move(daemon)) {}
MdnsAdvertiser::MdnsAdvertiser(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser& MdnsAdvertiser::operator=(MdnsAdvertiser&&) noexcept = default;
MdnsAdvertiser::~MdnsAdvertiser() = default;

void MdnsAdvertiser::stop() { daemon_.reset(); }

namespace windows_dns {

std::optional<Calls> system_calls() {
    const HMODULE dnsapi = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dnsapi) return std::nullopt;
    Calls calls;
    calls.register_service = dnsapi_function<decltype(calls.register_service)>(dnsapi, "DnsServiceRegister");
    calls.deregister_service = dnsapi_function<decltype(calls.deregister_service)>(dnsapi, "DnsServiceDeRegister");
    // The library stays loaded: the system calls back into it.
    if (!calls.register_service || !calls.deregister_service) return std::nullopt;
    return calls;
}

Result<MdnsAdvertiser> advertise(const Calls& calls, const ServiceRecord& record) {
    Registration* registration = build(record);
    const DWORD rc = calls.register_service(&registration->request, nullptr);
    if (rc != windows_dns::request_pending) {
        // Refused at once: nothing of it is with the system.
        delete registration;
        return fail(Error::from_code(std::error_code(static_cast<int>(rc), std::system_category()))
                        .context("registering the mDNS service"));
    }
    auto daemon = std::make_unique<MdnsAdvertiser::Daemon>();
    daemon->calls = calls;
    daemon->registration = registration;
    QLOG_INFO(log_target, fmt::format("advertising {}", service_type), {"port", record.port});
    return MdnsAdvertiser(full_name(record.instance), std::move(daemon));
}

}  // namespace windows_dns

Result<MdnsAdvertiser> advertise(const PcId& pc_id, std::string_view pc_name, std::uint16_t port) {
    const auto calls = windows_dns::system_calls();
    if (!calls) {
        return fail(Error("this Windows has no mDNS responder for programs (DnsServiceRegister)")
                        .context("starting the mDNS responder"));
    }
    return windows_dns::advertise(*calls, service_record(pc_id, pc_name, port));
}

}  // namespace quillory::mdns
