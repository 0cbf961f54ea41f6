// Runs inside private network and mount namespaces (the test is registered
// under `unshare -n -m`), where it adds its own addresses and mounts a sysfs
// that shows them; it refuses to run anywhere else.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "netns.hpp"
#include "quillory/server/local_addresses.hpp"
#include "quillory/server/socket_addr_asio.hpp"
#include "server_support.hpp"

namespace quillory::server {
namespace {

using namespace std::chrono_literals;

bool sh(const char* command) { return std::system(command) == 0; }

net::IpAddr ip(const char* text) { return to_ip_addr(asio::ip::make_address(text)); }

class NetNs : public ::testing::Test {
protected:
    // Once per process: every suite deriving from this one shares the namespace.
    static void SetUpTestSuite() {
        if (ready) return;
        ready = test::in_fresh_network_namespace() &&
                sh("mount -t sysfs sysfs /sys && ip link set lo up && "
                   "ip addr add 10.9.8.7/32 dev lo && ip addr add 203.0.113.8/32 dev lo && "
                   "ip addr add fd00:1::7/128 dev lo nodad && "
                   "ip addr add fd00:1::8/128 dev lo nodad && ip addr add fd00:1::9/128 dev lo nodad && "
                   "ip route add 192.0.2.0/24 dev lo src 10.9.8.7 && "
                   "ip link add v0 type veth peer name v1 && ip addr add 192.168.77.1/24 dev v0");
    }
    void SetUp() override {
        if (!ready) GTEST_SKIP() << "needs fresh network and mount namespaces of its own (run under unshare -n -m, as root)";
    }
    // The server on every address of the namespace.
    static Result<ServerHandle> start_everywhere(test::RecordingSink& sink, std::vector<engine::PairedPhone> paired = {}) {
        auto config = test::base_config(sink);
        config.local_only = false;
        config.paired_phones = std::move(paired);
        return server::start(std::move(config));
    }
    static inline bool ready = false;
};

TEST_F(NetNs, NonLocalPeersAreTurnedAway) {
    test::LogRecorder log{"debug"};
    test::Runtime rt;
    test::RecordingSink sink;
    test::Key key;
    key.fill(0x5A);
    std::vector<engine::PairedPhone> paired;
    paired.push_back(test::paired_phone(1, key));
    auto started = start_everywhere(sink, std::move(paired));
    ASSERT_TRUE(started);
    auto& handle = *started;
    ASSERT_TRUE(handle.udp_port);

    auto outsider = test::Client::tcp("10.9.8.7", handle.port, "203.0.113.8");
    ASSERT_TRUE(outsider.ok());
    EXPECT_TRUE(outsider.closed_by_peer());
    EXPECT_TRUE(log.wait_for("rejected connection from a non-local address peer=203.0.113.8:"));

    test::Link link(test::device_options(1, 40), "10.9.8.7", handle.port, "10.9.8.7");
    auto ack = link.establish(link.device.connect(test::test_pc_id, key));
    ASSERT_TRUE(ack && ack->accepted);
    EXPECT_EQ(ack->udp_port, handle.udp_port);  // a LAN peer is Wi-Fi
    EXPECT_EQ(log.matching("connection conn=1 peer=10.9.8.7:").size(), 1u);  // the refused one took no id

    // A datagram from outside never reaches the engine (which would accept a
    // session's first datagram from anywhere); one from the LAN does.
    auto udp_out = test::Client::udp("203.0.113.8");
    udp_out.send_to(link.device.seal_datagram(test::batch(1)), "10.9.8.7", *handle.udp_port);
    auto udp_in = test::Client::udp("10.9.8.7");
    udp_in.send_to(link.device.seal_datagram(test::batch(2)), "10.9.8.7", *handle.udp_port);
    EXPECT_EQ(sink.wait_for_batches(1), (std::vector<std::uint32_t>{2}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test::batch_seqs(sink.commands()), (std::vector<std::uint32_t>{2}));

    EXPECT_TRUE(rt.run(handle.shutdown()));
    EXPECT_TRUE(handle.main_task.wait_for(2s));
}

// One LAN address reopening stalled handshakes as fast as they are closed:
// it holds only a few slots, and an honest device still pairs and reconnects.
TEST_F(NetNs, HonestDevicePairsWhileOneAddressHoldsStalledHandshakes) {
    // The attacker's address only for this test: the others list the interfaces.
    ASSERT_TRUE(sh("ip addr add 10.9.8.8/32 dev lo"));
    struct Remove {
        ~Remove() { sh("ip addr del 10.9.8.8/32 dev lo"); }
    } remove;
    test::LogRecorder log{"debug"};
    test::RecordingSink sink;
    test::Runtime rt;  // outlives the server, whose thread may still be replying to it
    auto started = start_everywhere(sink);
    ASSERT_TRUE(started);
    auto& handle = *started;
    std::atomic<bool> attacking = true;
    std::thread attacker([&, port = handle.port] {
        std::vector<test::Client> held;
        while (attacking) {
            std::erase_if(held, [](const test::Client& c) { return c.closed_by_peer(0ms); });
            while (held.size() < 24) held.push_back(test::Client::tcp("10.9.8.7", port, "10.9.8.8"));
            std::this_thread::sleep_for(2ms);
        }
    });
    EXPECT_TRUE(log.wait_for("too many unauthenticated connections from one address, rejected peer=10.9.8.8:"));

    const auto info = rt.run(handle.open_pairing_window());
    ASSERT_TRUE(info);
    test::Key key{};
    {
        test::Link pairing(test::device_options(1, 61), "10.9.8.7", handle.port, "10.9.8.7");
        auto ack = pairing.establish(pairing.device.pair_with_code(info->code.view()));
        ASSERT_TRUE(ack && ack->accepted);
        key = *pairing.device.pairing_key();
    }
    for (int i = 0; i < 5; ++i) {
        test::Link again(test::device_options(1, 62 + static_cast<std::uint64_t>(i)), "10.9.8.7", handle.port, "10.9.8.7");
        auto ack = again.establish(again.device.connect(test::test_pc_id, key));
        EXPECT_TRUE(ack && ack->accepted) << "reconnect " << i;
    }
    attacking = false;
    attacker.join();
    EXPECT_EQ(log.matching("warning quillory_server::server: too many unauthenticated").size(), 1u)
        << "one warning for the whole episode";
    EXPECT_TRUE(rt.run(handle.shutdown()));
}

// IPv6 addresses of one /64 count as one address: a host picks as many of
// those as it likes.
TEST_F(NetNs, Ipv6PeersCountByTheirSlash64) {
    test::LogRecorder log{"debug"};
    test::RecordingSink sink;
    test::Runtime rt;  // outlives the server, whose thread may still be replying to it
    auto started = start_everywhere(sink);
    ASSERT_TRUE(started);
    std::vector<test::Client> held;
    for (std::size_t i = 0; i < max_unauthenticated_per_peer; ++i) {
        held.push_back(test::Client::tcp("fd00:1::7", started->port, i % 2 ? "fd00:1::8" : "fd00:1::9"));
        ASSERT_TRUE(held.back().ok());
    }
    ASSERT_TRUE(log.wait_for(fmt::format("connection conn={} ", max_unauthenticated_per_peer)));
    auto refused = test::Client::tcp("fd00:1::7", started->port, "fd00:1::8");
    EXPECT_TRUE(refused.closed_by_peer());
    EXPECT_TRUE(log.wait_for("too many unauthenticated connections from one address, rejected peer=[fd00:1::8]:"));
    EXPECT_TRUE(rt.run(started->shutdown()));
}

// The kernel's announcements say when the addresses are worth listing again.
TEST_F(NetNs, AddressChangesComeFromTheKernelsAnnouncements) {
    AddressChanges changes;
    EXPECT_TRUE(changes.changed()) << "the first ask always lists";
    EXPECT_FALSE(changes.changed()) << "nothing happened";
    ASSERT_TRUE(sh("ip addr add 10.9.8.20/32 dev lo"));
    EXPECT_TRUE(changes.changed());
    EXPECT_FALSE(changes.changed());
    ASSERT_TRUE(sh("ip addr del 10.9.8.20/32 dev lo"));
    EXPECT_TRUE(changes.changed());
    EXPECT_FALSE(changes.changed());
}

// The machine's own list, here with loopback addresses on an interface that
// is up beside a LAN address: only the LAN address is kept.
class LanAddresses : public NetNs {};

TEST_F(LanAddresses, SystemListNeverHoldsLoopback) {
    const auto adapters = list_adapter_addresses();
    const auto listed = [&](const char* text) {
        return std::any_of(adapters.begin(), adapters.end(), [&](const AdapterAddress& a) { return a.ip == ip(text) && !a.down; });
    };
    ASSERT_TRUE(listed("127.0.0.1") && listed("::1") && listed("10.9.8.7")) << "the namespace is not as set up";
    const auto lan = lan_ipv4_addresses();
    ASSERT_FALSE(lan.empty());
    for (const auto& e : lan) {
        ASSERT_TRUE(e.ip.is_v4());
        EXPECT_NE((*e.ip.as_v4())[0], 127);
        EXPECT_FALSE(e.name.empty());
    }
}

TEST_F(NetNs, InterfaceListAndPairingAddresses) {
    // v0 is down: its address is not offered.
    EXPECT_EQ(lan_ipv4_addresses(), (std::vector<LanAddress>{{ip("10.9.8.7"), "lo"}}));
    EXPECT_EQ(primary_address(), ip("10.9.8.7"));
    EXPECT_EQ(pairing_addresses(), (std::vector<net::IpAddr>{ip("10.9.8.7")}));
    EXPECT_FALSE(hotspot_active());

    // Up on our side while the peer is down: "lower layer down" still counts.
    ASSERT_TRUE(sh("ip link set v0 up && ip addr add 192.168.137.1/24 dev v1"));
    EXPECT_EQ(pairing_addresses(), (std::vector<net::IpAddr>{ip("10.9.8.7"), ip("192.168.77.1")}));
    EXPECT_FALSE(hotspot_active());  // v1 is down
    ASSERT_TRUE(sh("ip link set v1 up"));
    EXPECT_TRUE(hotspot_active());
}

// Interfaces named as Linux names those of containers and virtual machines
// are listed but not offered while a real one is; each is a veth end that is
// up, like a bridge with a container on it.
TEST_F(NetNs, ContainerAndVirtualMachineNetworksAreNotOffered) {
    const struct {
        const char* name;
        const char* address;
        bool offered;
    } interfaces[] = {
        {"docker0", "172.17.0.1/16", false},
        {"br-5f0c3a9e81d2", "172.18.0.1/16", false},
        {"virbr0", "192.168.122.1/24", false},
        {"eth1", "192.168.50.2/24", true},
    };
    struct Remove {
        ~Remove() { sh("for i in docker0 br-5f0c3a9e81d2 virbr0 eth1; do ip link del $i 2>/dev/null; done"); }
    } remove;
    int peer = 0;
    for (const auto& i : interfaces) {
        const std::string n = i.name;
        const std::string peer_name = "qpeer" + std::to_string(peer++);
        ASSERT_TRUE(sh(("ip link add " + n + " type veth peer name " + peer_name + " && ip addr add " + i.address +
                        " dev " + n + " && ip link set " + n + " up").c_str()));
    }
    const auto lan = lan_ipv4_addresses();
    const auto offered = pairing_addresses();
    for (const auto& i : interfaces) {
        SCOPED_TRACE(i.name);
        const std::string text(i.address, std::strchr(i.address, '/'));
        const auto address = ip(text.c_str());
        EXPECT_TRUE(std::any_of(lan.begin(), lan.end(),
                                [&](const LanAddress& e) { return e.ip == address && e.name == i.name; }));
        EXPECT_EQ(std::find(offered.begin(), offered.end(), address) != offered.end(), i.offered);
    }
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), ip("10.9.8.7"));
}

}  // namespace
}  // namespace quillory::server
