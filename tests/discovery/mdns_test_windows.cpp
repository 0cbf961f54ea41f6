// The advertisement through the system's responder, with stand-ins for its
// two calls: what reaches the system, and what a refusal or a missing
// responder does.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quillory/server/mdns_windows.hpp"

namespace quillory::mdns {
namespace {

// What the stand-in saw; one test at a time uses it.
struct Seen {
    // Filled by fake_register from the request the advertiser hands to the system call; each test
    // assigns a fresh Seen first, so counts, strings and the TXT map start empty.
    std::wstring instance, host;
    WORD port = 0;
    std::map<std::wstring, std::wstring> txt;
    bool addresses = false;
    int registered = 0, deregistered = 0;
    // Kept from registration so fake_deregister can check that withdrawal passes back the very
    // same request object.
    DNS_SERVICE_REGISTER_REQUEST* request = nullptr;
    // What fake_register returns; the default request_pending lets registration go ahead, and a
    // test stores an error code here to make the registration refuse.
    DWORD answer = windows_dns::request_pending;
} seen;

// Copies everything the assertions need out of the request before returning, because only these
// copies are read after the call: instance, host, port, whether any address was given, and every
// TXT pair.
DWORD WINAPI fake_register(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL*) {
    ++seen.registered;
    seen.request = request;
    const auto* s = request->pServiceInstance;
    seen.instance = s->pszInstanceName;
    seen.host = s->pszHostName;
    seen.port = s->wPort;
    seen.addresses = s->ip4Address || s->ip6Address;
    // keys[i] pairs with values[i] over dwPropertyCount entries; a key that came twice would keep
    // only its last value in the map.
    for (DWORD i = 0; i < s->dwPropertyCount; ++i) seen.txt[s->keys[i]] = s->values[i];
    return seen.answer;
}

DWORD WINAPI fake_deregister(DNS_SERVICE_REGISTER_REQUEST* request, DNS_SERVICE_CANCEL*) {
    ++seen.deregistered;
    EXPECT_EQ(request, seen.request);  // the registration's own request
    return windows_dns::request_pending;
}

// Passed to windows_dns::advertise in place of the system's register and deregister calls.
const windows_dns::Calls fake{.register_service = fake_register, .deregister_service = fake_deregister};
const PcId pc_id{0x00, 0x0A, 0xFF, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(WindowsMdns, TheRecordCarriesTheNameHostPortAndTxtAndIsWithdrawnOnStop) {
    seen = Seen{};
    auto advertiser = windows_dns::advertise(fake, service_record(pc_id, "Ann's PC.home", 4242));
    ASSERT_TRUE(advertiser) << advertiser.error().joined();
    // The dot inside the instance label is escaped with a backslash; the name handed to the system
    // is the same text without the final dot.
    EXPECT_EQ(advertiser->fullname(), "Ann's PC\\.home._quillory._tcp.local.");
    EXPECT_EQ(seen.instance, L"Ann's PC\\.home._quillory._tcp.local");
    // The host label is pc_id's first four bytes (0x00, 0x0A, 0xFF, 0x10) written as lowercase
    // hex: 000aff10.
    EXPECT_EQ(seen.host, L"quillory-000aff10.local");
    EXPECT_EQ(seen.port, 4242);
    EXPECT_FALSE(seen.addresses);  // the responder's own addresses
    ASSERT_EQ(seen.txt.size(), 2u);
    EXPECT_EQ(seen.txt[L"v"], L"2");
    EXPECT_EQ(seen.txt[L"id"].size(), 22u);
    EXPECT_EQ(seen.txt[L"id"].find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::wstring::npos);
    EXPECT_EQ(seen.deregistered, 0);
    advertiser->stop();
    EXPECT_EQ(seen.deregistered, 1);
    // Calling stop a second time must not deregister again, so the count stays at 1.
    advertiser->stop();
    EXPECT_EQ(seen.deregistered, 1);
}

TEST(WindowsMdns, ARefusedRegistrationIsTheSystemsError) {
    seen = Seen{};
    seen.answer = ERROR_INVALID_PARAMETER;
    auto advertiser = windows_dns::advertise(fake, service_record(pc_id, "PC", 4242));
    ASSERT_FALSE(advertiser);
    EXPECT_TRUE(advertiser.error().joined().starts_with("registering the mDNS service: ")) << advertiser.error().joined();
    // A refused registration leaves nothing registered, so nothing is withdrawn.
    EXPECT_EQ(seen.deregistered, 0);
}

TEST(WindowsMdns, WithoutTheSystemsResponderAdvertisingFailsCleanly) {
    // Only a machine lacking the responder takes the failure path; this advertise uses the real
    // system calls rather than the fakes.
    if (windows_dns::system_calls()) GTEST_SKIP() << "this system has the responder";
    auto advertiser = advertise(pc_id, "PC", 4242);
    ASSERT_FALSE(advertiser);
    EXPECT_EQ(advertiser.error().joined(),
              "starting the mDNS responder: this Windows has no mDNS responder for programs (DnsServiceRegister)");
}

}  // namespace
}  // namespace quillory::mdns
