// One long seeded run of valid and invalid device actions, user requests and
// clock ticks (time jumping backwards and before the start included). After
// every step the engine's invariants are checked; the whole run is made twice
// and must produce the same bytes.

#include "engine_test_support.hpp"

#include <map>
#include <random>
#include <set>

namespace quillory::engine::testing {
namespace {

// A link's handshake progress as the run sees it: check() moves Reply to Finish when the device
// answers with a finish frame; Established needs a nonzero device session id; Dead links are never
// picked again.
enum class Stage { Init, Reply, Finish, Hello, Established, Dead };

struct SimLink {
    Link link;
    Stage stage = Stage::Init;
    Bytes pending;                       // the next handshake frame to send
    std::vector<Bytes> sent;             // for replays
    // Set by check() when the device decodes a Ping; pongs are built only from it.
    std::optional<protocol::Ping> ping;  // the last ping the device received
};

// Drives one Engine through random steps. Every simulator choice comes from rng_ and the engine's
// own randomness from the seeded scoped source, so a seed fixes the whole run; check() compares
// each output against the state the run tracks.
class RandomRun {
public:
    // Phones 1 and 2 start paired; device 3 has no entry in paired_keys_, so its connect attempts
    // use key_of(9).
    explicit RandomRun(std::uint64_t seed) : rng_source_(random::seeded(seed)), rng_(seed) {
        paired_keys_[1] = key_of(1);
        paired_keys_[2] = key_of(2);
        std::vector<PairedPhone> phones;
        for (auto& [n, key] : paired_keys_)
            phones.push_back(PairedPhone{fmt::format("P{}", n), device_options(n).phone_id,
                                         Secret<32>(std::span<const std::uint8_t, 32>(key))});
        engine_.emplace(test_config(), std::move(phones), t0);
    }

    // How often each kind of output was seen ("Send", "Inject:PenBatch", …).
    const std::map<std::string, int>& seen() const { return seen_; }

    // Runs `steps` steps and returns a digest of everything the engine emitted.
    std::uint64_t run(int steps) {
        // Stops at the first fatal failure so later steps never run on state an ASSERT already
        // found broken.
        for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) {
            step_ = i;
            one_step();
        }
        return digest_;
    }

private:
    std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }

    // Walks links_ in id order, so for a given rng state the pick is repeatable; returns nullptr
    // when no link qualifies.
    SimLink* random_link(bool established = false) {
        std::vector<SimLink*> live;
        for (auto& [id, l] : links_)
            if (l.stage != Stage::Dead && (!established || l.stage == Stage::Established)) live.push_back(&l);
        if (live.empty()) return nullptr;
        return live[pick(live.size())];
    }

    void one_step() {
        // Each of the 22 values is equally likely, so session messages come at 4 in 22 steps and
        // new connections at 3 in 22; cases 12 and 15 act only 40% of the time, about 1.8% of
        // steps each.
        switch (pick(22)) {
            case 20: case 21: session_message(); break;
            case 0: case 1: case 2: new_connection(); break;
            case 3: case 4: case 5: advance(); break;
            case 6: case 7: case 8: drive(); break;
            case 9: case 10: session_message(); break;
            case 11: send_datagram(); break;
            case 12:
                if (chance(40)) invalid_frame();
                break;
            case 13: case 14: tick(); break;
            case 15:
                if (chance(40)) lose_socket();
                break;
            case 16: user_request(); break;
            case 17: junk_datagram(); break;
            case 18: tick_at_deadline(); break;
            // Closing everything is rare (3%); of the rest, 30% go to code guessing and the
            // remainder to advance().
            case 19:
                if (chance(3))
                    apply(engine_->close_all());
                else if (chance(30))
                    guess_codes();
                else
                    advance();
                break;
        }
    }

    void new_connection() {
        // Now and then an id still in use: the engine must end the old one.
        ConnectionId id = next_id_++;
        // The reused id is the lowest in links_, live or dead; next_id_ still advances.
        if (chance(5) && !links_.empty()) id = links_.begin()->first;
        const std::uint8_t n = static_cast<std::uint8_t>(1 + pick(3));
        const net::SocketAddr peers[] = {wifi_peer, usb_peer, net::SocketAddr::v4({10, 0, 0, n}, 5000)};
        SimLink l{Link{id, Device(device_options(n, fmt::format("D{}", n))), peers[pick(3)]}, Stage::Init, {}, {}, {}};
        const auto* w = engine_->pairing_window();
        switch (pick(5)) {
            case 0:
                // A device whose phone was forgotten, or device 3, connects with key_of(9); half
                // the time it names an empty PcId.
                l.pending = l.link.device.connect(chance(50) ? pc_id : PcId{}, paired_keys_.contains(n) ? paired_keys_[n] : key_of(9));
                break;
            case 1: l.pending = l.link.device.connect(pc_id, key_of(77)); break;  // a wrong key
            case 2:
                // A right code, or a wrong guess that fails at the proofs.
                l.pending = w && chance(50) ? l.link.device.pair_with_code(w->code())
                                            : l.link.device.pair_with_code("0000-1111-2222");
                break;
            case 3:
                if (w)
                    l.pending = l.link.device.pair_with_secret(pc_id, w->secret().span());
                else
                    l.pending = l.link.device.pair_with_code("ABCD-EFGH-JKMN");
                break;
            // Up to 139 copies of one random byte instead of a handshake frame.
            case 4: l.pending = Bytes(pick(140), static_cast<std::uint8_t>(pick(256))); break;
        }
        open_.insert(id);
        // insert_or_assign replaces the old SimLink on a reused id, so frames for that id reach
        // only the new device.
        links_.insert_or_assign(id, std::move(l));
        apply(engine_->add_connection(id, links_.at(id).link.peer, now_));
    }

    // Takes the newest connection through its handshake in one go.
    void drive() {
        if (links_.empty()) return;
        // Takes the highest id in links_; a successful handshake needs three advance() calls
        // (Init, Finish, Hello), because Reply becomes Finish inside check().
        SimLink& l = std::prev(links_.end())->second;
        for (int i = 0; i < 4 && l.stage != Stage::Dead && l.stage != Stage::Established; ++i) advance(&l);
        if (l.stage == Stage::Established) session_message(l);
    }

    void advance(SimLink* l = nullptr) {
        if (!l) l = random_link();
        if (!l) return;
        auto& dev = l->link.device;
        switch (l->stage) {
            case Stage::Init: {
                // The reply reaches the device in check(), which keeps its finish frame.
                l->stage = Stage::Reply;
                send(*l, l->pending);
                break;
            }
            case Stage::Reply: l->stage = Stage::Dead; break;  // refused or failed: its device gives up
            case Stage::Finish:
                send(*l, l->pending);
                l->stage = Stage::Hello;
                break;
            case Stage::Hello: {
                auto hello = dev.hello();
                // 5% of hellos carry protocol 1 instead of the device's own value.
                if (chance(5)) hello.protocol = 1;
                send(*l, dev.seal(hello));
                // Without a nonzero device session id the link stays in Hello, and the next
                // advance() sends another hello.
                if (dev.session_id() != 0) l->stage = Stage::Established;
                break;
            }
            case Stage::Established: session_message(*l); break;
            case Stage::Dead: break;
        }
    }

    void session_message() {
        if (SimLink* l = random_link(true)) session_message(*l);
    }

    void session_message(SimLink& l) {
        auto& dev = l.link.device;
        std::vector<protocol::PenSample> samples;
        // Up to 96 random samples; a batch may carry none.
        for (std::uint64_t i = 0, n = pick(97); i < n; ++i)
            samples.push_back(sample(static_cast<std::uint16_t>(pick(65536)), static_cast<std::uint8_t>(pick(16)),
                                     static_cast<std::uint16_t>(pick(5000))));
        switch (pick(9)) {
            case 0: case 1: case 2:
                send(l, dev.seal(Device::pen_batch(static_cast<std::uint32_t>(step_), pick(UINT64_MAX), samples)));
                break;
            case 3: {
                protocol::Config c;
                if (chance(50)) c.pen = protocol::PenConfig{};
                // A Config may carry neither, either or both parts; the area's first field is 0, 1
                // or 2.
                if (chance(50)) c.area = protocol::ActiveArea{static_cast<std::uint32_t>(pick(3)), 1, 1, 1};
                send(l, dev.seal(c));
                break;
            }
            case 4: send(l, dev.seal(protocol::Ping{static_cast<std::uint32_t>(pick(10)), pick(UINT64_MAX)})); break;
            case 5:
                // l.ping is not cleared here, so the same ping may be answered more than once.
                if (l.ping) send(l, dev.seal(Device::pong_for(*l.ping, pick(UINT64_MAX), pick(UINT64_MAX))));
                break;
            case 6: send(l, dev.seal(protocol::Zoom{2})); break;
            case 7: send(l, dev.seal(dev.hello())); break;
            case 8:
                if (chance(20)) send(l, dev.seal(protocol::Bye{"done"}));
                break;
        }
    }

    // Someone guessing pairing codes: each guess gets the PC's reply, fails
    // the device's check of it and hangs up.
    void guess_codes() {
        if (!engine_->pairing_window()) return;
        // One to six guesses per call, each a 12-digit number with leading zeros, sent by device 3
        // from the wifi peer.
        for (std::uint64_t i = 0, n = 1 + pick(6); i < n; ++i) {
            const ConnectionId id = next_id_++;
            SimLink l{Link{id, Device(device_options(3, "guesser")), wifi_peer}, Stage::Init, {}, {}, {}};
            l.pending = l.link.device.pair_with_code(fmt::format("{:012}", pick(1'000'000'000'000)));
            open_.insert(id);
            links_.insert_or_assign(id, std::move(l));
            SimLink& guess = links_.at(id);
            apply(engine_->add_connection(id, guess.link.peer, now_));
            // One advance() sends the pairing frame and, through check(), hands the engine's reply
            // to the device.
            advance(&guess);
            apply(engine_->close_connection(id, CloseKind::ConnectionLost, false));
        }
    }

    void send_datagram() {
        SimLink* l = random_link(true);
        if (!l) return;
        auto& dev = l->link.device;
        // Resetting the counter to 0–3 makes the device reuse counters it already sent.
        if (chance(20)) dev.set_datagram_counter(pick(4));  // replays and old counters
        auto from = l->link.peer;
        // 30% of datagrams come from port 1, 2 or 3 instead of the link's own port.
        if (chance(30)) from.port = static_cast<std::uint16_t>(pick(3) + 1);
        auto bytes = dev.seal_datagram(Device::pen_batch(static_cast<std::uint32_t>(step_), 0, {sample(1)}));
        if (chance(10)) bytes[pick(bytes.size())] ^= 0x40;
        // datagram=true makes check() require that every output is an Inject.
        check(engine_->handle_datagram(bytes, from, now_), true);
    }

    void invalid_frame() {
        SimLink* l = random_link();
        if (!l) return;
        Bytes f;
        // Random bytes, an exact replay, the last frame with one bit flipped, or a Ping framed
        // without sealing; with nothing sent yet, cases 1 and 2 send an empty frame.
        switch (pick(4)) {
            case 0: f = Bytes(pick(200), static_cast<std::uint8_t>(pick(256))); break;
            case 1:
                if (!l->sent.empty()) f = l->sent[pick(l->sent.size())];  // a replay
                break;
            case 2:
                if (!l->sent.empty()) {
                    f = l->sent.back();
                    if (!f.empty()) f[pick(f.size())] ^= 1;
                }
                break;
            case 3: f = Device::frame(protocol::Ping{1, 2}); break;
        }
        send(*l, f);
    }

    void tick() {
        // Mostly forward, sometimes back, sometimes before the start.
        const auto ms = static_cast<std::int64_t>(pick(3000)) - 1000;
        now_ += std::chrono::milliseconds(ms);
        // 2% of ticks jump to 0–99 s before t0, whatever the clock read.
        if (chance(2)) now_ = t0 - std::chrono::seconds(pick(100));
        apply(engine_->tick(now_));
    }

    void tick_at_deadline() {
        if (auto d = engine_->next_deadline()) {
            // The clock only moves forward to the deadline, never back to it.
            if (*d > now_) now_ = *d;
            apply(engine_->tick(now_));
            // Nothing is due again at the same instant but pings far ahead.
            if (auto again = engine_->next_deadline()) { EXPECT_GT(*again, now_) << "step " << step_; }
            // Devices answer most pings, a little later.
            now_ += std::chrono::milliseconds(pick(50));
            for (auto& [id, l] : links_) {
                // Established links with a stored ping answer 70% of the time, and the ping is
                // cleared once answered.
                if (l.stage == Stage::Established && l.ping && chance(70)) {
                    const auto t = pick(UINT64_MAX);
                    send(l, l.link.device.seal(Device::pong_for(*l.ping, t, t + pick(1000))));
                    l.ping.reset();
                }
            }
        }
    }

    void lose_socket() {
        if (SimLink* l = random_link()) {
            apply(engine_->close_connection(l->link.id, CloseKind::ConnectionLost, false));
            // Marked Dead even when the engine reports no close for it.
            l->stage = Stage::Dead;
        }
    }

    void user_request() {
        switch (pick(6)) {
            case 0: case 1:
                // Opens a window when none is open, and 10% of the time opens a new one over an
                // open window.
                if (!engine_->pairing_window() || chance(10)) engine_->open_pairing_window(now_);
                break;
            case 2:
                if (chance(30)) apply(engine_->cancel_pairing_window());
                break;
            case 3: {
                const std::uint8_t n = static_cast<std::uint8_t>(1 + pick(3));
                apply(engine_->forget_phone(device_options(n).phone_id));
                // Erasing the key makes later connects from that device use key_of(9).
                paired_keys_.erase(n);
                break;
            }
            case 4: engine_->rename_phone(device_options(static_cast<std::uint8_t>(1 + pick(3))).phone_id, "renamed"); break;
            case 5:
                // An active session must have latency stats; the active_latency() result is not
                // checked.
                if (auto s = engine_->active_session()) { EXPECT_TRUE(engine_->latency_stats(*s)); }
                (void)engine_->active_latency();
                break;
        }
    }

    void junk_datagram() {
        // A framed, unsealed Record with session id 0, 1 or 2 and a body of 16 to 55 zero bytes.
        Bytes b = Device::frame(protocol::Record{static_cast<SessionId>(pick(3)), pick(5), Bytes(16 + pick(40))});
        if (!live_sessions_.empty() && chance(50)) {
            const SessionId sid = *std::next(live_sessions_.begin(), static_cast<long>(pick(live_sessions_.size())));
            // Bytes 4–7 take a live session id, low byte first: 0x01020304 becomes 04 03 02 01.
            b[4] = static_cast<std::uint8_t>(sid);
            b[5] = static_cast<std::uint8_t>(sid >> 8);
            b[6] = static_cast<std::uint8_t>(sid >> 16);
            b[7] = static_cast<std::uint8_t>(sid >> 24);
        }
        check(engine_->handle_datagram(b, wifi_peer, now_), true);
    }

    Outputs send(SimLink& l, const Bytes& frame) {
        // Kept so invalid_frame() can replay or corrupt the frame later.
        l.sent.push_back(frame);
        auto out = engine_->handle_frame(l.link.id, frame, now_);
        apply(out);
        return out;
    }

    // Checks the outputs, hands frames to the devices and folds everything
    // into the digest.
    void apply(const Outputs& out) { check(out, false); }

    void check(const Outputs& out, bool datagram) {
        if (datagram) {
            for (const auto& o : out) EXPECT_TRUE(std::holds_alternative<Inject>(o)) << "step " << step_;
        }
        // Each output is counted in seen_, with pen batch injections merged under one key, and its
        // description is folded into the digest.
        for (const auto& o : out) {
            if (const auto* c = std::get_if<CloseConnection>(&o))
                ++seen_["Close:" + to_string(c->reason)];
            else if (std::holds_alternative<SendFrame>(o))
                ++seen_["Send"];
            else {
                const auto text = describe(o);
                ++seen_[text.starts_with("Inject:PenBatch") ? "Inject:PenBatch" : text];
            }
            fold(describe(o));
            if (const auto* f = std::get_if<SendFrame>(&o)) {
                EXPECT_TRUE(open_.contains(f->connection)) << "frame for a closed connection, step " << step_;
                fold(f->bytes);
                // The frame reaches the device; while the link is in Reply, the device's first
                // answer becomes the finish frame advance() sends next.
                if (auto it = links_.find(f->connection); it != links_.end()) {
                    auto& l = it->second;
                    auto r = l.link.device.on_frame(f->bytes);
                    if (r && !r->send.empty() && l.stage == Stage::Reply) {
                        l.pending = r->send[0];
                        l.stage = Stage::Finish;
                    }
                    if (r && r->message) {
                        if (const auto* p = std::get_if<protocol::Ping>(&*r->message)) l.ping = *p;
                    }
                }
            } else if (const auto* c = std::get_if<CloseConnection>(&o)) {
                EXPECT_TRUE(open_.contains(c->connection)) << "second close, step " << step_;
                open_.erase(c->connection);
                if (auto it = links_.find(c->connection); it != links_.end()) it->second.stage = Stage::Dead;
            } else if (const auto* i = std::get_if<Inject>(&o)) {
                check_injection(i->command);
            } else if (const auto* e = std::get_if<Event>(&o)) {
                if (const auto* s = std::get_if<SessionStarted>(&e->event)) {
                    // A session id may not start twice while live and must end exactly once.
                    EXPECT_TRUE(live_sessions_.insert(s->session_id).second) << "step " << step_;
                }
                if (const auto* s = std::get_if<SessionEnded>(&e->event)) {
                    EXPECT_EQ(live_sessions_.erase(s->session_id), 1u) << "step " << step_;
                }
            }
        }
        // Connections closed without notice (lost, or an id reused).
        for (auto it = open_.begin(); it != open_.end();) {
            // Connections the engine dropped without a Close output leave open_ here, so the count
            // check below compares like with like.
            if (!engine_->has_connection(*it)) {
                if (auto l = links_.find(*it); l != links_.end()) l->second.stage = Stage::Dead;
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
        EXPECT_EQ(engine_->connection_count(), open_.size()) << "step " << step_;
        // At most one active session, the one the injector was last told about.
        EXPECT_EQ(engine_->active_session(), injector_session_) << "step " << step_;
        // The injector's session must also be one a SessionStarted event announced and no
        // SessionEnded has closed.
        if (injector_session_) { EXPECT_TRUE(live_sessions_.contains(*injector_session_)) << "step " << step_; }
    }

    // Mirrors the injector: a start may only repeat the current session, an end must match it, and
    // every other command must name it.
    void check_injection(const PenCommand& c) {
        std::visit(overloaded{
                       [&](const PenCommand::SessionStart& s) {
                           EXPECT_TRUE(!injector_session_ || *injector_session_ == s.session_id) << "step " << step_;
                           injector_session_ = s.session_id;
                       },
                       [&](const PenCommand::SessionEnd& s) {
                           EXPECT_EQ(injector_session_, s.session_id) << "step " << step_;
                           injector_session_.reset();
                       },
                       [&](const auto& other) { EXPECT_EQ(injector_session_, other.session_id) << "step " << step_; },
                   },
                   c.value);
    }

    void fold(std::span<const std::uint8_t> bytes) {
        // Xor then multiply per byte makes the digest depend on byte order, so any reordering of
        // outputs between runs changes it.
        for (auto b : bytes) digest_ = (digest_ ^ b) * 1099511628211ull;
    }
    void fold(const std::string& s) { fold(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

    // Declared first, so the seeded source is installed before the engine exists.
    random::ScopedSource rng_source_;
    std::mt19937_64 rng_;
    // Optional so it can be emplaced in the constructor body after the phone list is built.
    std::optional<Engine> engine_;
    std::map<std::uint8_t, simdevice::Key> paired_keys_;
    // All links ever created, Dead ones included, keyed by connection id.
    std::map<ConnectionId, SimLink> links_;
    // Ids the engine should still hold open, kept equal to connection_count() after each check.
    std::set<ConnectionId> open_;
    std::set<SessionId> live_sessions_;
    // The session named by the last Inject SessionStart, cleared by SessionEnd.
    std::optional<SessionId> injector_session_;
    Instant now_ = t0;
    ConnectionId next_id_ = 1;
    int step_ = 0;
    std::uint64_t digest_ = 14695981039346656037ull;
    std::map<std::string, int> seen_;
};

TEST(RandomSession, KeepsItsInvariantsAndReplaysByteForByte) {
    constexpr int steps = 4000;
    RandomRun run(20261214);
    const std::uint64_t first = run.run(steps);
    // Stops before the coverage checks if any invariant check failed.
    ASSERT_FALSE(::testing::Test::HasFailure());
    // The run must reach the interesting places, not only refusals.
    auto seen = [&](const std::string& kind) {
        auto it = run.seen().find(kind);
        return it == run.seen().end() ? 0 : it->second;
    };
    EXPECT_GE(seen("Inject:SessionStart"), 20);
    EXPECT_GE(seen("Inject:PenBatch"), 40);
    EXPECT_GE(seen("RoundTrip"), 5);
    EXPECT_GE(seen("PhonePaired(D3)"), 1);
    EXPECT_GE(seen("Close:Replaced"), 1);
    EXPECT_GE(seen("PairingSecretRotated"), 1);
    // A fresh run from the same seed must produce the same digest, so any engine output that does
    // not follow from the seed fails the test.
    const std::uint64_t second = RandomRun(20261214).run(steps);
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace quillory::engine::testing
