#pragma once
// Windows only: how the firewall policy's answers become a verdict, apart
// from the COM calls that read them (network_windows.cpp), so the rule walk
// can be tried against a scripted policy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "integration/network.hpp"

namespace quillory::network::windows_firewall {

// One firewall rule as far as the verdict needs it; a property that could
// not be read is empty, and such a rule does not count.
struct Rule {
    std::optional<bool> enabled;
    std::optional<bool> inbound;
    std::optional<long> profiles;  // a mask of profile bits
    std::optional<std::string> application;
    std::optional<bool> allows;  // its action: allow, or block
};

// The policy as the verdict asks it, one question at a time, each for the
// profile bit of the query; a failed question is the error.
struct Policy {
    std::function<Result<bool>()> firewall_enabled;
    std::function<Result<bool>()> blocks_all_inbound;
    std::function<Result<bool>()> default_inbound_allows;
    // Calls `visit` for each rule in turn; fails when the rules can't be walked.
    std::function<Result<>(const std::function<void(const Rule&)>& visit)> rules;
};

inline constexpr long private_profile_bit = 2;
inline constexpr long public_profile_bit = 4;

// Whether a rule's application is the program at `exe`: same length in
// bytes, ASCII letters compared without regard to case, every other byte
// equal. An empty or unreadable name never matches.
bool rule_matches_exe(const std::optional<std::string>& application, std::string_view exe);

// Firewall off or inbound allowed by default: Allowed; all inbound blocked:
// BlocksAllInbound; else by the enabled inbound rules for `exe` on the
// profile: any blocking one is Blocked, else any allowing one Allowed, else
// NoRule.
Result<FirewallVerdict> verdict(const Policy& policy, long profile_bit, std::string_view exe);

}  // namespace quillory::network::windows_firewall
