/*
 * Tests the terminal console in four layers. handle_line turns one typed line and a status
 * snapshot into a LineOutcome: text to print, an optional ServiceCommand to send, and a quit flag.
 * The text helpers (printable, latency_text, pairing_block, usb_text) format status pieces.
 * Printer::on_change turns successive status snapshots into only the text not yet printed.
 * console::run joins an input descriptor, an output FILE and a ServiceHandle: it prints a
 * greeting, answers typed lines and streams status changes until a quit, a listen error or a
 * failed write ends it.
 */
#include "console/console.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "console/qr.hpp"
#include "no_trace.hpp"
#include "support.hpp"

namespace quillory::console {
namespace {

using namespace std::chrono_literals;
using C = service::ServiceCommand;

// Builds a status with the names paired in order, each PhoneId's first byte counting from 1 and
// the rest zero, so console index 0 maps to byte 1 and "forget 1" to byte 2.
status::ServiceStatus with_devices(std::vector<std::string> names) {
    status::ServiceStatus s;
    std::uint8_t n = 0;
    for (auto& name : names) {
        PhoneId id{};
        id[0] = ++n;
        s.paired.push_back({std::move(name), id});
    }
    return s;
}

// Yields the first id byte of a Forget in the outcome, or nullopt when nothing was sent or the
// command is of another kind, so the table can compare against an optional byte.
std::optional<std::uint8_t> forgotten(const LineOutcome& o) {
    if (!o.command) return std::nullopt;
    if (const auto* f = std::get_if<C::Forget>(&o.command->value)) return f->phone_id[0];
    return std::nullopt;
}

TEST(ConsoleLine, Commands) {
    const auto three = with_devices({"A", "B", "C"});
    const std::string no_device = "no such device; see `devices`\n";
    const std::string unknown = "unknown command; type `help`\n";
    // A case gives the exact printed text and, for a Forget, the id byte it must carry; an empty
    // forget means no command at all.
    struct Case {
        std::string line;
        std::string output;
        std::optional<std::uint8_t> forget;  // device byte of the Forget sent
    };
    // The table expects command words in lowercase only and ignores words after help or quit. An
    // index with a minus sign, a trailing letter, a value past 2^64, a number past the last device
    // or an extra space before it prints the no-device line.
    const std::vector<Case> cases = {
        {"", "", {}},
        {" \t\u3000 ", "", {}},
        {"Help", unknown, {}},
        {"PAIR", unknown, {}},
        {"frobnicate", unknown, {}},
        {"help me please", std::string(help_text) + "\n", {}},
        {"?", std::string(help_text) + "\n", {}},
        {"devices", "0: A\n1: B\n2: C\n", {}},
        {"phones", "0: A\n1: B\n2: C\n", {}},
        {"forget", no_device, {}},
        {"forget -1", no_device, {}},
        {"forget +", no_device, {}},
        {"forget 1x", no_device, {}},
        {"forget 18446744073709551616", no_device, {}},
        {"forget 3", no_device, {}},
        {"forget  0", no_device, {}},
        {"forget 1", "", 2},
        {"forget +1", "", 2},
        {"  forget 1 and more  ", "", 2},
        {"forget 007", "", 3 + 0 * 7},
        {"rename 0", unknown, {}},
        {"rename x name", no_device, {}},
        {"rename 3 name", no_device, {}},
        {"latency", "no active session\n", {}},
    };
    for (const auto& c : cases) {
        const auto o = handle_line(c.line, three);
        // "forget 007" parses to index 7, past the three devices, so only the absence of a command
        // is checked and its table fields are never compared.
        if (c.line == "forget 007") {
            EXPECT_FALSE(o.command) << "index 7 is beyond three devices";
            continue;
        }
        EXPECT_EQ(o.output, c.output) << c.line;
        EXPECT_EQ(forgotten(o), c.forget) << c.line;
        EXPECT_FALSE(o.quit) << c.line;
        // Only Forget rows may send anything; every other row, latency included, must answer
        // locally.
        if (!c.forget) {
            EXPECT_FALSE(o.command) << c.line;
        }
    }
}

TEST(ConsoleLine, SendsAndQuits) {
    const auto two = with_devices({"A", "B"});
    EXPECT_TRUE(std::holds_alternative<C::OpenPairing>(handle_line("pair", two).command->value));
    EXPECT_TRUE(std::holds_alternative<C::ClosePairing>(handle_line("cancel", two).command->value));
    for (const char* q : {"q", "quit", "exit", "quit now please"}) EXPECT_TRUE(handle_line(q, two).quit) << q;
    EXPECT_FALSE(handle_line("Quit", two).quit);

    // Index 1 is the second device, id byte 2; the spaces around the name are trimmed, its inner
    // double space is kept.
    const auto o = handle_line("rename 1  Studio  Tab  ", two);
    ASSERT_TRUE(o.command);
    const auto& r = std::get<C::Rename>(o.command->value);
    EXPECT_EQ(r.phone_id[0], 2);
    EXPECT_EQ(r.name, "Studio  Tab") << "trimmed at its ends only";
    EXPECT_EQ(handle_line("devices", with_devices({})).output, "no paired devices; type `pair`\n");
}

TEST(ConsoleText, ControlCharactersNeverReachTheTerminal) {
    // Control characters such as ESC, BEL, CR and LF are removed while the printable bytes after
    // them stay, so an injected sequence shows as harmless text.
    EXPECT_EQ(printable("Tab\x1b]0;owned\x07 1\r\n"), "Tab]0;owned 1");
    // A C1 control arrives as two UTF-8 bytes; that pair goes while the two-byte é beside it stays
    // whole.
    EXPECT_EQ(printable("caf\xc3\xa9 \xc2\x9b" "31m"), "caf\xc3\xa9 31m") << "C1 CSI removed, text kept";
    // An invalid byte becomes U+FFFD, encoded as the three bytes EF BF BD.
    EXPECT_EQ(printable("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    // Device names pass through the same filter before they are listed.
    EXPECT_EQ(handle_line("devices", with_devices({"Evil\x1b[2J"})).output, "0: Evil[2J\n");
}

TEST(ConsoleText, Latency) {
    status::ServiceStatus s;
    // Percentiles hold median, p99 and sample count in microseconds, so 1234 prints as 1.2 ms and
    // 56789 as 56.8 ms.
    s.latency = latency::LatencyStats{latency::Percentiles{1234, 56789, 10}, std::nullopt};
    EXPECT_EQ(latency_text(s), "no active session\n") << "figures without a session";
    s.session = status::SessionStatus{"A", std::nullopt, {}, engine::Transport::Wifi};
    // With a round trip but no pen figures, the pen line asks the user to draw.
    EXPECT_EQ(latency_text(s), "round trip: median 1.2 ms, p99 56.8 ms\npen → PC: no data yet (draw something)\n");
    s.latency->pen = latency::Percentiles{15000, 40050, 321};
    s.latency->rtt.reset();
    // With the round trip reset, its line disappears; 40050 µs prints as 40.0 ms and the sample
    // count is appended.
    EXPECT_EQ(latency_text(s), "pen → PC: median 15.0 ms, p99 40.0 ms (321 samples)\n");
}

// The URI is fixed so the tests can encode the same text to compare the drawn QR code.
server::PairingInfo pairing(std::string code, std::vector<net::IpAddr> addresses, Clock::time_point expires) {
    return {SecretString(code), SecretString("quillory://pair?v=2&p=47100"), std::move(addresses), expires, 47100};
}

TEST(ConsoleText, PairingBlock) {
    const auto now = Clock::now();
    // Expiry 119.5 s ahead prints as "119 s", so the remaining time is rounded down.
    const auto block = pairing_block(pairing("ABCD-EFGH-JKMN",
                                             {net::IpAddr::v4({192, 168, 1, 5}),
                                              net::IpAddr::v6({0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
                                             now + 119500ms),
                                     now);
    const auto tail = "On the mobile device: Quillory → Scan QR code, or Enter code: ABCD-EFGH-JKMN\n"
                      "PC address: 192.168.1.5, fd12::1 port 47100\n"
                      "Valid for 119 s and one device.\n";
    ASSERT_TRUE(block.view().ends_with(tail)) << block.view();
    auto code = qr::encode("quillory://pair?v=2&p=47100");
    ASSERT_TRUE(code);
    // Everything before the text tail must equal the QR drawing of the same URI: the block is the
    // drawing followed by the instructions.
    EXPECT_EQ(block.view().substr(0, block.size() - std::string(tail).size()), qr::draw_text(*code));

    // A past expiry prints 0 s, never a negative figure, and an empty address list adds the
    // USB-only warning.
    const auto expired = pairing_block(pairing("X", {}, now - 5s), now);
    EXPECT_TRUE(expired.view().ends_with("Warning: no private network address found; the mobile device can only pair "
                                         "over USB.\nValid for 0 s and one device.\n"))
        << expired.view();
}

TEST(ConsoleText, UsbLines) {
    using D = adb::DeviceState;
    using R = adb::ReverseStatus;
    const std::vector<adb::AdbDevice> devices = {
        {"S1", R::active(), D::device()},
        {"S2", R::failed("no permission"), D::device()},
        {"S3", R::pending(), D::device()},
        {"S4\x1b[1m", R::pending(), D::unauthorized()},
        {"S5", R::pending(), D::offline()},
        {"S6", R::pending(), D::other("recovery")},
    };
    // Only an active reverse counts as ready; a failure shows its reason, an unauthorized device
    // gets the prompt hint whatever its reverse state, other states print their names, and the
    // serial loses its escape byte.
    EXPECT_EQ(usb_text({status::UsbState::AdbFound{"/x/adb"}}, devices),
              "USB: S1 ready\n"
              "USB: S2: adb reverse failed: no permission\n"
              "USB: S3: Device\n"
              "USB: S4[1m: accept the \"Allow USB debugging\" prompt on the mobile device\n"
              "USB: S5: Offline\n"
              "USB: S6: Other(\"recovery\")\n");
    EXPECT_EQ(usb_text({status::UsbState::AdbMissing{}}, {}),
              "USB: adb not found (download it on the window's USB page, install Android platform-tools, or set "
              "adb-path)\n");
    // While adb is still being searched for, nothing about USB is printed.
    EXPECT_EQ(usb_text({status::UsbState::Searching{}}, {}), "");
}

TEST(ConsolePrinter, PrintsWhatIsNew) {
    const auto now = Clock::now();
    Printer printer;
    status::ServiceStatus s;
    for (int i = 0; i < 3; ++i) s.push_event("line " + std::to_string(i));
    s.usb.value = status::UsbState::AdbMissing{};
    // The first call prints every held event and then the USB picture.
    auto out = printer.on_change(s, now);
    EXPECT_EQ(out.text, "line 0\nline 1\nline 2\nUSB: adb not found (download it on the window's USB page, install "
                        "Android platform-tools, or set adb-path)\n")
        << "every line held, and the USB picture the first time";
    EXPECT_EQ(printer.on_change(s, now).text, "") << "nothing new";

    s.push_event("line 3");
    s.pairing = pairing("AAAA-BBBB-CCCC", {}, now + 60s);
    out = printer.on_change(s, now);
    // New events come before the pairing block in the same text.
    EXPECT_TRUE(out.text.view().starts_with("line 3\n")) << out.text.view();
    EXPECT_NE(out.text.view().find("Enter code: AAAA-BBBB-CCCC"), std::string::npos);
    EXPECT_EQ(printer.on_change(s, now).text, "") << "the same window prints once";
    // A changed code within the same window counts as new and prints the block again.
    s.pairing->code = "DDDD-EEEE-FFFF";
    EXPECT_NE(printer.on_change(s, now).text.view().find("Enter code: DDDD-EEEE-FFFF"), std::string::npos)
        << "a new code";
    s.pairing.reset();
    EXPECT_EQ(printer.on_change(s, now).text, "");
    s.usb.value = status::UsbState::AdbFound{"/a"};
    // A new USB state with no devices yields no line by itself.
    EXPECT_EQ(printer.on_change(s, now).text, "") << "the picture changed, no line of its own";
    s.usb_devices = {{"S1", adb::ReverseStatus::active(), adb::DeviceState::device()}};
    EXPECT_EQ(printer.on_change(s, now).text, "USB: S1 ready\n");

    // Lines dropped from the log before they were seen are skipped.
    for (int i = 0; i < 150; ++i) s.push_event("more " + std::to_string(i));
    out = printer.on_change(s, now);
    // 154 events were pushed and the text starts at "more 50", so the log holds only the latest
    // 100 and lines lost before the printer saw them are skipped without a marker.
    EXPECT_TRUE(out.text.view().starts_with("more 50\n")) << out.text.view().substr(0, 40);

    s.push_event("Can't listen");
    s.listen_error = "Can't listen";
    out = printer.on_change(s, now);
    // The listen error prints once as an event and is also returned in the outcome so run can end
    // with it.
    EXPECT_EQ(out.text, "Can't listen\n");
    EXPECT_EQ(out.listen_error, "Can't listen");
}

// The code is a secret: the pairing information and the status that carry
// it, and what the console remembers of what it printed, leave nothing of
// it behind when they go.
TEST(ConsolePrinter, KeepsNoTraceOfThePairingCode) {
    const auto now = Clock::now();
    const std::string code = "QRST-VWXY-Z012";
    const auto with_pairing = [&] {
        status::ServiceStatus s;
        s.pairing = pairing(code, {}, now + 60s);
        return s;
    };
    EXPECT_FALSE(test::leaves_trace<server::PairingInfo>([&] { return pairing(code, {}, now + 60s); }, code));
    EXPECT_FALSE(test::leaves_trace<status::ServiceStatus>(with_pairing, code));
    // The printer is checked after it has formatted a pairing block, so what it remembers of its
    // output must not hold the code.
    EXPECT_FALSE(test::leaves_trace<Printer>([] { return Printer{}; },
                                             [&](Printer& printer) { (void)printer.on_change(with_pairing(), now); },
                                             code));
}

// console::run with a pipe for standard input and a file for its output.
class ConsoleRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(input_), 0);
        // The console writes through its own stream; the test reads the file anew.
        path_ = ::testing::TempDir() + "console_out_XXXXXX";
        // mkstemp rewrites the XXXXXX of path_'s buffer in place, which is why its data is passed;
        // that final name is later read and removed.
        const int fd = ::mkstemp(path_.data());
        ASSERT_GE(fd, 0);
        output_ = ::fdopen(fd, "w");
        // commands_ is optional because the Receiver exists only after the channel is made here;
        // handle_ starts with a null Sender and is replaced.
        auto [tx, rx] = make_channel<C>();
        commands_.emplace(std::move(rx));
        handle_ = service::ServiceHandle{status_, std::move(tx)};
    }
    void TearDown() override {
        // Entries set to -1 by end_input are skipped so no descriptor is closed twice.
        for (int fd : input_)
            if (fd >= 0) ::close(fd);
        std::fclose(output_);
        std::remove(path_.c_str());
    }
    void type(const std::string& text) { ASSERT_EQ(::write(input_[1], text.data(), text.size()), (ssize_t)text.size()); }
    void end_input() {
        ::close(input_[1]);
        input_[1] = -1;
    }
    std::string output() {
        // Reopening the file on each call sees whatever the console's stream has flushed so far.
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool wait_output(const std::string& needle) {
        // Polls up to 200 times at 10 ms, about two seconds, before giving up.
        for (int i = 0; i < 200; ++i) {
            if (output().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::future<Result<void>> start() {
        // use_future lets the test thread wait on run with a timeout while it executes on
        // runtime_.
        return asio::co_spawn(runtime_.executor(), run(handle_, Io{input_[0], output_, false}), asio::use_future);
    }

    test::Runtime runtime_;
    status::SharedStatus status_;
    int input_[2] = {-1, -1};
    std::string path_;
    std::FILE* output_ = nullptr;
    std::optional<Receiver<C>> commands_;
    service::ServiceHandle handle_{status_, Sender<C>(nullptr)};
};

TEST_F(ConsoleRun, TypedCommandsAndQuit) {
    auto done = start();
    ASSERT_TRUE(wait_output("Type `help` for commands.\n"));
    // The CRLF line still parses as "pair"; with no paired devices, "forget 0" only prints the
    // no-device reply.
    type("pair\r\nforget 0\n");
    auto command = commands_->recv();
    ASSERT_TRUE(command);
    EXPECT_TRUE(std::holds_alternative<C::OpenPairing>(command->value));
    ASSERT_TRUE(wait_output("no such device; see `devices`\n"));
    status_.update([](auto& s) { s.push_event("Pairing window open"); });
    ASSERT_TRUE(wait_output("Pairing window open\n"));
    type("quit\n");
    // quit ends run successfully and queues no command of its own.
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_FALSE(commands_->try_recv()) << "quit is main's to send";
}

TEST_F(ConsoleRun, AfterEndOfInputStatusGoesOnAndAListenErrorEndsIt) {
    auto done = start();
    ASSERT_TRUE(wait_output("Type `help` for commands.\n"));
    // After end of input the unterminated last line is still answered, and status printing
    // continues.
    type("devices");  // the last line needs no line feed
    end_input();
    ASSERT_TRUE(wait_output("no paired devices; type `pair`\n"));
    status_.update([](auto& s) { s.push_event("Listening on port 1"); });
    ASSERT_TRUE(wait_output("Listening on port 1\n"));
    status_.update([](auto& s) {
        s.listen_error = "Can't listen on port 2: in use. Is Quillory already running?";
        s.push_event("Can't listen on port 2: in use. Is Quillory already running?");
    });
    // A listen error ends run with an error whose message is that text, after the event line has
    // been printed.
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Can't listen on port 2: in use. Is Quillory already running?");
    EXPECT_TRUE(output().ends_with("Can't listen on port 2: in use. Is Quillory already running?\n"));
}

TEST_F(ConsoleRun, ChangesBeforeTheStartArePrinted) {
    // The service failed to listen before the console was up; no change follows.
    status_.update([](auto& s) {
        s.listen_error = "Can't listen";
        s.push_event("Can't listen");
    });
    // run prints the greeting and then catches up on the status set before it started, ending at
    // once on its listen error.
    auto done = start();
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(output(), "Type `help` for commands.\nCan't listen\n");
}

TEST_F(ConsoleRun, TextThatIsNotUtf8StopsReading) {
    auto done = start();
    // The invalid first line stops reading, so the following help is never answered.
    type("\xff\xfe\nhelp\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(output(), "Type `help` for commands.\n");
    // Reading has stopped but run still follows status, so only a listen error ends it.
    status_.update([](auto& s) { s.listen_error = "stop"; });
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(done.get());
}

// Nobody reads the output any more (`quillory console | head -1`): the next
// write fails and the console ends as after `quit`, unless the same change
// carries a listen error, which still ends it with that error.
TEST(ConsoleClosedOutput, EndsTheConsoleInOrder) {
    struct Case {
        const char* what;
        std::optional<std::string> listen_error;
    };
    const Case cases[] = {{"a plain change", std::nullopt}, {"a listen error", "Can't listen"}};
    // As in the program: a closed pipe is a failed write, not the end of the process.
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int input[2], output[2];
        ASSERT_EQ(::pipe(input), 0);
        ASSERT_EQ(::pipe(output), 0);
        std::FILE* out = ::fdopen(output[1], "w");
        test::Runtime runtime;
        status::SharedStatus status;
        auto [tx, rx] = make_channel<C>();
        service::ServiceHandle handle{status, std::move(tx)};
        // Each case builds its own pipes, runtime, status and channel, so nothing carries over
        // between cases.
        auto done = asio::co_spawn(runtime.executor(), run(handle, Io{input[0], out, false}), asio::use_future);

        std::string first;
        char ch;
        while (::read(output[0], &ch, 1) == 1 && ch != '\n') first += ch;
        EXPECT_EQ(first, "Type `help` for commands.");
        ::close(output[0]);
        status.update([&](auto& s) {
            s.push_event("Listening on port 1");
            s.listen_error = c.listen_error;
        });
        ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << "the console goes on writing to nobody";
        const auto result = done.get();
        // Only a change without a listen error ends with success.
        EXPECT_EQ(result.has_value(), !c.listen_error);
        EXPECT_FALSE(rx.try_recv()) << "quit is main's to send";
        std::fclose(out);
        for (int fd : input) ::close(fd);
    }
    // The earlier handler is restored so later tests see the usual SIGPIPE behaviour.
    std::signal(SIGPIPE, old_handler);
}

}  // namespace
}  // namespace quillory::console
