// The firewall verdict against scripted policies, and the real COM probes
// answering (or failing) without harm.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "integration/windows_firewall.hpp"

namespace quillory::network {
namespace {

using windows_firewall::Rule;
using Verdict = FirewallVerdict;

// Every verdict here is asked for this path. Other spellings of the same file, such as one built
// from an environment variable, count as different applications.
constexpr std::string_view exe = "C:\\Program Files\\Quillory\\quillory.exe";
// Rules default to both profile bits, so they apply to the private-profile verdicts asked below. A
// rule with only public_profile_bit is ignored there.
constexpr long both = windows_firewall::private_profile_bit | windows_firewall::public_profile_bit;

// Builds an enabled inbound rule that allows or blocks the given application. Cases then switch
// single fields off, or reset optional ones, to model ignored or unreadable rules.
Rule rule(bool allows, std::string application = std::string(exe), long profiles = both) {
    return Rule{.enabled = true, .inbound = true, .profiles = profiles, .application = std::move(application),
                .allows = allows};
}

// A policy whose every answer is a plain field, so each case scripts the firewall's defaults and
// rules directly. The lambdas from policy() capture this, so a Policy must not outlive its
// Scripted object. rules_walked counts how often the rule walk was called.
struct Scripted {
    bool enabled = true;
    bool blocks_all = false;
    bool default_allows = false;
    std::vector<Rule> rules;
    bool rules_fail = false;
    int rules_walked = 0;

    windows_firewall::Policy policy() {
        return {
            .firewall_enabled = [this]() -> Result<bool> { return enabled; },
            .blocks_all_inbound = [this]() -> Result<bool> { return blocks_all; },
            .default_inbound_allows = [this]() -> Result<bool> { return default_allows; },
            .rules = [this](const std::function<void(const Rule&)>& visit) -> Result<> {
                // Counted before the failure check, so a walk that fails still shows as walked.
                ++rules_walked;
                if (rules_fail) return fail("walking the firewall rules");
                for (const auto& r : rules) visit(r);
                return {};
            },
        };
    }
};

// The cases fix the order of the questions. A disabled firewall allows even with a blocking rule.
// Blocking all inbound beats an allowing default. An allowing default beats a blocking rule. Among
// matching rules, a block beats an allow.
TEST(WindowsFirewallVerdict, Table) {
    Rule disabled = rule(true);
    disabled.enabled = false;
    Rule outbound = rule(true);
    outbound.inbound = false;
    Rule unreadable_action = rule(false);
    unreadable_action.allows.reset();
    Rule unreadable_name = rule(false);
    unreadable_name.application.reset();

    struct Case {
        const char* name;
        Scripted policy;
        Verdict expected;
    };
    std::vector<Case> cases = {
        {"firewall off", {.enabled = false, .rules = {rule(false)}}, Verdict::Allowed},
        {"all inbound blocked", {.blocks_all = true, .default_allows = true, .rules = {}}, Verdict::BlocksAllInbound},
        {"inbound allowed by default", {.default_allows = true, .rules = {rule(false)}}, Verdict::Allowed},
        {"no rules", Scripted{}, Verdict::NoRule},
        {"an allowing rule", {.rules = {rule(true)}}, Verdict::Allowed},
        {"allow and block: block wins", {.rules = {rule(true), rule(false)}}, Verdict::Blocked},
        {"disabled, outbound or other profile: ignored",
         {.rules = {disabled, outbound, rule(true, std::string(exe), windows_firewall::public_profile_bit)}},
         Verdict::NoRule},
        {"path differs only in ASCII case", {.rules = {rule(false, "c:\\PROGRAM FILES\\quillory\\QUILLORY.EXE")}},
         Verdict::Blocked},
        {"a rule with no application (a port rule)", {.rules = {rule(true, "")}}, Verdict::NoRule},
        {"a path in another form", {.rules = {rule(true, "%ProgramFiles%\\Quillory\\quillory.exe")}}, Verdict::NoRule},
        {"unreadable properties skip the rule", {.rules = {unreadable_action, unreadable_name}}, Verdict::NoRule},
    };
    for (auto& c : cases) {
        // Every case asks for the private profile. c.policy.policy() captures c.policy, which
        // stays alive for the whole iteration.
        const auto got = windows_firewall::verdict(c.policy.policy(), windows_firewall::private_profile_bit, exe);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

// With the firewall off, the answer comes from the defaults alone and the walk is never called.
// When the defaults leave the answer open, the walk's error is returned unchanged.
TEST(WindowsFirewallVerdict, RulesAreOnlyWalkedWhenTheDefaultsDontDecide) {
    Scripted off;
    off.enabled = false;
    ASSERT_TRUE(windows_firewall::verdict(off.policy(), windows_firewall::private_profile_bit, exe));
    EXPECT_EQ(off.rules_walked, 0);
    Scripted failing;
    failing.rules_fail = true;
    const auto got = windows_firewall::verdict(failing.policy(), windows_firewall::private_profile_bit, exe);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), "walking the firewall rules");
}

// An error from any one question makes the whole verdict that error, instead of an answer guessed
// from the rest.
TEST(WindowsFirewallVerdict, AFailedQuestionIsTheError) {
    Scripted s;
    auto policy = s.policy();
    // Only this callable is swapped. The Policy's other members still read s, which outlives the
    // call.
    policy.blocks_all_inbound = []() -> Result<bool> { return fail("not implemented"); };
    const auto got = windows_firewall::verdict(policy, windows_firewall::public_profile_bit, exe);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().joined(), "not implemented");
}

// Matching folds case for ASCII letters only, so bytes at or above 0x80 must agree exactly. A rule
// whose application can't be read never matches.
TEST(WindowsFirewallVerdict, NonAsciiBytesMustBeEqual) {
    // "É" and "é" differ outside ASCII: no match.
    EXPECT_FALSE(windows_firewall::rule_matches_exe("C:\\\xC3\x89\\q.exe", "C:\\\xC3\xA9\\q.exe"));
    // The bytes outside ASCII are the same on both sides and only ASCII letters differ in case, so
    // this is a match.
    EXPECT_TRUE(windows_firewall::rule_matches_exe("C:\\\xC3\xA9\\Q.EXE", "c:\\\xC3\xA9\\q.exe"));
    EXPECT_FALSE(windows_firewall::rule_matches_exe(std::nullopt, exe));
}

// Opens the real probes on a fresh thread, then uses and destroys them there before the join.
TEST(WindowsNetworkProbes, RealProbesAnswerOrFailCleanly) {
    std::optional<Result<Probes>> probes;
    std::thread([&] {
        probes = open_probes();
        // Inside the lambda, a failed ASSERT only returns from the lambda, so the thread still
        // ends and is joined.
        ASSERT_TRUE(*probes) << probes->error().joined();
        // Either an answer or an error with a text: never a crash or a hang.
        const auto verdict = (**probes).firewall_verdict({.exe = "C:\\q.exe", .port = 4242, .profile = Profile::Private});
        if (!verdict) {
            EXPECT_FALSE(verdict.error().joined().empty());
        }
        const auto names = (**probes).public_networks();
        if (!names) {
            EXPECT_FALSE(names.error().joined().empty());
        }
        // Resetting here destroys the probes on the thread that opened them, rather than at the
        // end of the test on the main thread.
        probes.reset();
    }).join();
}

}  // namespace
}  // namespace quillory::network
