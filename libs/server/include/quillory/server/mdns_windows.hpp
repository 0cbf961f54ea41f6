#pragma once
// Windows only: the advertisement through the system's responder, with the
// two calls it makes passed in, so tests can stand in for the system (which
// an older Windows, and Wine, lack).

#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include <optional>

#include "quillory/server/mdns.hpp"

namespace quillory::mdns::windows_dns {

// DNS_REQUEST_PENDING, which MinGW's windns.h lacks: the registration was
// accepted and completes later.
inline constexpr DWORD request_pending = 9506;

// DnsServiceRegister and DnsServiceDeRegister, by their documented signatures.
struct Calls {
    DWORD(WINAPI* register_service)(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel) = nullptr;
    DWORD(WINAPI* deregister_service)(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL* cancel) = nullptr;
};

// The system's calls, looked up in dnsapi.dll at run time; nothing where
// this Windows doesn't have them.
std::optional<Calls> system_calls();

// Registers `record` through `calls`; the advertiser deregisters it.
Result<MdnsAdvertiser> advertise(const Calls& calls, const ServiceRecord& record);

}  // namespace quillory::mdns::windows_dns
