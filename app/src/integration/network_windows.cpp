// The network watcher's probes on Windows: the firewall policy and the
// network list, over COM in the watcher thread's own apartment.

// Asio's socket headers must come before windows.h.
#include "integration/network.hpp"
#include "integration/windows_firewall.hpp"

#include <initguid.h>  // the class and interface ids below, defined here

#include <windows.h>
#include <netfw.h>
#include <netlistmgr.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <memory>

#include <fmt/format.h>

#include "quillory/core/win32.hpp"
#include "quillory/server/local_addresses.hpp"

namespace quillory::network {

using Microsoft::WRL::ComPtr;

namespace windows_firewall {

// Compares case-insensitively, but folds only ASCII A-Z; other bytes must match exactly. A missing
// or empty application never matches, and a length mismatch fails before any character is
// compared.
bool rule_matches_exe(const std::optional<std::string>& application, std::string_view exe) {
    if (!application || application->empty() || application->size() != exe.size()) return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < exe.size(); ++i) {
        if (fold((*application)[i]) != fold(exe[i])) return false;
    }
    return true;
}

// Asks the policy in a fixed order and stops at the first answer or error. A disabled firewall
// allows; block-all wins next; a default-allow inbound action allows. Only then are the rules
// walked, so a rule walk never runs when an earlier question settles the verdict.
Result<FirewallVerdict> verdict(const Policy& policy, long profile_bit, std::string_view exe) {
    auto enabled = policy.firewall_enabled();
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    if (!*enabled) return FirewallVerdict::Allowed;
    auto blocks_all = policy.blocks_all_inbound();
    if (!blocks_all) return std::unexpected(std::move(blocks_all.error()));
    if (*blocks_all) return FirewallVerdict::BlocksAllInbound;
    auto default_allows = policy.default_inbound_allows();
    if (!default_allows) return std::unexpected(std::move(default_allows.error()));
    if (*default_allows) return FirewallVerdict::Allowed;

    bool blocked = false, allowed = false;
    auto walked = policy.rules([&](const Rule& rule) {
        // A rule counts only when enabled, inbound and covering this profile's bit are all known
        // and true; a field whose getter failed (nullopt) drops the rule.
        if (rule.enabled != true || rule.inbound != true || !rule.profiles || !(*rule.profiles & profile_bit)) return;
        // A rule whose action is neither allow nor block has no `allows` value and is ignored.
        if (!rule_matches_exe(rule.application, exe) || !rule.allows) return;
        (*rule.allows ? allowed : blocked) = true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    // A blocking rule outranks any number of allowing ones, since Windows Firewall lets block
    // rules win. With neither kind, the verdict is NoRule.
    if (blocked) return FirewallVerdict::Blocked;
    return allowed ? FirewallVerdict::Allowed : FirewallVerdict::NoRule;
}

}  // namespace windows_firewall

namespace {

// "<the system's description> (HRESULT 0x........)".
Error com_error(HRESULT hr, std::string_view what) {
    // Casts the HRESULT to DWORD to look up the system's message text; when the lookup comes back
    // empty, the text falls back to "unknown error".
    std::string description = win32::message_text(static_cast<DWORD>(hr));
    if (description.empty()) description = "unknown error";
    // The unsigned cast makes a failure HRESULT, which is negative, print as eight hex digits
    // instead of with a minus sign. The `what` string becomes the error's context.
    return Error(fmt::format("{} (HRESULT 0x{:08X})", description, static_cast<unsigned long>(hr)))
        .context(std::string(what));
}

// A call that reports success without the object it promised counts as failed.
template <typename T>
Result<> check(HRESULT hr, const ComPtr<T>& object, std::string_view what) {
    if (FAILED(hr)) return std::unexpected(com_error(hr, what));
    // E_POINTER stands in as the code when the call succeeded but left the pointer null.
    if (!object) return std::unexpected(com_error(E_POINTER, what));
    return {};
}

std::optional<std::string> text_of(BSTR text) {
    // COM treats a null BSTR as an empty string, so it reads as "" rather than as missing.
    if (!text) return std::string();
    // SysStringLen gives the length, so embedded nulls are kept instead of cutting the text short.
    return win32::narrow(std::wstring_view(text, SysStringLen(text)));
}

// Reads a BSTR property and frees it.
template <typename Get>
std::optional<std::string> read_text(Get&& get) {
    BSTR text = nullptr;
    // Nothing has been allocated yet when the getter fails, so there is nothing to free.
    if (FAILED(get(&text))) return std::nullopt;
    auto out = text_of(text);
    // Freed after the conversion, because the returned string no longer points into the BSTR.
    SysFreeString(text);
    return out;
}

// Each field stays unset when its getter fails, which lets verdict tell an unknown value from a
// false one.
windows_firewall::Rule read_rule(INetFwRule* rule) {
    windows_firewall::Rule out;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (SUCCEEDED(rule->get_Enabled(&enabled))) out.enabled = enabled != VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction{};
    if (SUCCEEDED(rule->get_Direction(&direction))) out.inbound = direction == NET_FW_RULE_DIR_IN;
    long profiles = 0;
    if (SUCCEEDED(rule->get_Profiles(&profiles))) out.profiles = profiles;
    out.application = read_text([&](BSTR* text) { return rule->get_ApplicationName(text); });
    NET_FW_ACTION action{};
    if (SUCCEEDED(rule->get_Action(&action))) {
        if (action == NET_FW_ACTION_ALLOW) out.allows = true;
        // Any other action value leaves `allows` unset.
        if (action == NET_FW_ACTION_BLOCK) out.allows = false;
    }
    return out;
}

Result<> walk_rules(INetFwPolicy2* policy, const std::function<void(const windows_firewall::Rule&)>& visit) {
    ComPtr<INetFwRules> rules;
    if (auto ok = check(policy->get_Rules(&rules), rules, "reading the firewall rules"); !ok) return ok;
    ComPtr<IUnknown> unknown;
    // The rules collection is walked through its standard _NewEnum enumerator, queried for
    // IEnumVARIANT.
    if (auto ok = check(rules->get__NewEnum(&unknown), unknown, "walking the firewall rules"); !ok) return ok;
    ComPtr<IEnumVARIANT> items;
    if (auto ok = check(unknown.As(&items), items, "walking the firewall rules"); !ok) return ok;
    for (;;) {
        VARIANT item;
        // The VARIANT has to be initialised before Next fills it, and cleared after each round;
        // the clear releases the rule's IDispatch.
        VariantInit(&item);
        ULONG fetched = 0;
        // The walk ends when no item comes, also when it fails part-way.
        if (items->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
        if (item.vt == VT_DISPATCH && item.pdispVal) {
            ComPtr<INetFwRule> rule;
            // Items that are not a dispatch object, or that don't answer to INetFwRule, are
            // skipped without a word.
            if (SUCCEEDED(item.pdispVal->QueryInterface(IID_PPV_ARGS(&rule))) && rule) visit(read_rule(rule.Get()));
        }
        VariantClear(&item);
    }
    // Success is reported once the loop ends, including when Next stopped on a failure.
    return {};
}

// The policy's questions for one profile, over COM.
windows_firewall::Policy com_policy(ComPtr<INetFwPolicy2> policy, NET_FW_PROFILE_TYPE2 profile) {
    // Each closure holds its own copy of the ComPtr, so the policy object stays alive for as long
    // as any question might still be asked.
    auto flag = [policy, profile](auto getter, std::string_view what) {
        return [policy, profile, getter, what]() -> Result<bool> {
            VARIANT_BOOL value = VARIANT_FALSE;
            // Calls the INetFwPolicy2 getter through a member-function pointer, so one lambda
            // serves both boolean questions.
            const HRESULT hr = (policy.Get()->*getter)(profile, &value);
            if (FAILED(hr)) return std::unexpected(com_error(hr, what));
            return value != VARIANT_FALSE;
        };
    };
    return windows_firewall::Policy{
        .firewall_enabled = flag(&INetFwPolicy2::get_FirewallEnabled, "reading whether the firewall is on"),
        .blocks_all_inbound = flag(&INetFwPolicy2::get_BlockAllInboundTraffic, "reading whether all inbound is blocked"),
        .default_inbound_allows = [policy, profile]() -> Result<bool> {
            NET_FW_ACTION action{};
            const HRESULT hr = policy->get_DefaultInboundAction(profile, &action);
            if (FAILED(hr)) return std::unexpected(com_error(hr, "reading the default inbound action"));
            return action == NET_FW_ACTION_ALLOW;
        },
        .rules = [policy](const std::function<void(const windows_firewall::Rule&)>& visit) {
            return walk_rules(policy.Get(), visit);
        },
    };
}

Result<FirewallVerdict> firewall_verdict(const FirewallQuery& query) {
    ComPtr<INetFwPolicy2> policy;
    const HRESULT hr = CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&policy));
    if (auto ok = check(hr, policy, "opening the firewall policy"); !ok) return std::unexpected(std::move(ok.error()));
    const bool public_profile = query.profile == Profile::Public;
    // One value serves both as the profile type passed to COM and as the mask tested against each
    // rule's profiles, so these constants must equal the NET_FW_PROFILE2 values.
    const long bit = public_profile ? windows_firewall::public_profile_bit : windows_firewall::private_profile_bit;
    return windows_firewall::verdict(com_policy(policy, static_cast<NET_FW_PROFILE_TYPE2>(bit)), bit,
                                     win32::narrow(query.exe.native()));
}

Result<std::vector<std::string>> public_networks() {
    ComPtr<INetworkListManager> manager;
    HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&manager));
    if (auto ok = check(hr, manager, "opening the network list"); !ok) return std::unexpected(std::move(ok.error()));
    ComPtr<IEnumNetworks> networks;
    // Only connected networks are listed; disconnected ones never appear, whatever their category.
    hr = manager->GetNetworks(NLM_ENUM_NETWORK_CONNECTED, &networks);
    if (auto ok = check(hr, networks, "listing the connected networks"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    std::vector<std::string> names;
    for (;;) {
        ComPtr<INetwork> network;
        ULONG fetched = 0;
        hr = networks->Next(1, &network, &fetched);
        // A failing Next is an error here, unlike the firewall rule walk; S_FALSE ends the list.
        if (FAILED(hr)) return std::unexpected(com_error(hr, "listing the connected networks"));
        if (hr != S_OK || fetched != 1 || !network) break;
        NLM_NETWORK_CATEGORY category{};
        hr = network->GetCategory(&category);
        if (FAILED(hr)) return std::unexpected(com_error(hr, "reading a network's category"));
        if (category != NLM_NETWORK_CATEGORY_PUBLIC) continue;
        auto name = read_text([&](BSTR* text) { return network->GetName(text); });
        // A network whose name can't be read still counts, shown as "?". When no connected network
        // is Public, the result is an empty list.
        names.push_back(name ? std::move(*name) : std::string("?"));
    }
    return names;
}

// Leaves the thread's apartment when the probes are dropped.
struct Apartment {
    // Each successful CoInitializeEx, S_FALSE included, needs one CoUninitialize on the same
    // thread; the shared_ptr makes sure it runs exactly once.
    ~Apartment() { CoUninitialize(); }
};

}  // namespace

Result<Probes> open_probes() {
    // The watcher thread enters the multithreaded apartment, and every later COM call on it relies
    // on that.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return std::unexpected(com_error(hr, "starting COM"));
    auto apartment = std::make_shared<Apartment>();
    // Only the two COM probes hold the apartment, so it is left when the last copy of them is
    // dropped; hotspot_active doesn't hold it.
    return Probes{
        .hotspot_active = [] { return server::hotspot_active(); },
        .firewall_verdict = [apartment](const FirewallQuery& query) { return firewall_verdict(query); },
        .public_networks = [apartment] { return public_networks(); },
    };
}

}  // namespace quillory::network
