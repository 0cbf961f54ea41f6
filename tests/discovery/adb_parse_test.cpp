/*
 * Tests the parsing of adb's track-devices stream and its version output. parse_track_devices
 * consumes complete messages from the front of a buffer, each a four-character hexadecimal length
 * followed by that many bytes of device lines, and returns one device list per message in stream
 * order. An incomplete tail stays in the buffer for the next read, and a bad header is an error.
 * parse_device_line splits one line into serial and state, DeviceState::fmt renders a state for
 * debugging, and describe_version_output turns adb's version text into a description or a
 * rejection reason.
 */
#include <gtest/gtest.h>

#include "quillory/server/adb.hpp"

namespace quillory::adb {
namespace {

// Parses a stream holding exactly one complete message and checks that it parsed, gave one list
// and consumed the whole buffer; it returns an empty list when nothing came, so the caller's own
// comparison still runs.
DeviceList parse_one(std::string stream) {
    auto lists = parse_track_devices(stream);
    EXPECT_TRUE(lists) << lists.error();
    EXPECT_EQ(lists->size(), 1u);
    EXPECT_TRUE(stream.empty());
    return lists->empty() ? DeviceList{} : lists->front();
}

TEST(AdbTrackDevices, EmptyListMessage) {
    // A zero length is a message with no devices, not an incomplete one.
    EXPECT_TRUE(parse_one("0000").empty());
}

TEST(AdbTrackDevices, TwoDevicesInOrder) {
    const DeviceList expected{{"A", DeviceState::device()}, {"B", DeviceState::unauthorized()}};
    // 0x18 is 24: "A\tdevice\n" is 9 bytes and "B\tunauthorized\n" 15, so the header covers
    // exactly the two lines.
    EXPECT_EQ(parse_one("0018A\tdevice\nB\tunauthorized\n"), expected);
    // Upper-case hex digits and a carriage return before the line feed.
    EXPECT_EQ(parse_one("001AA\tdevice\r\nB\tunauthorized\r\n"), expected);
    // A leading plus sign in the header is accepted, while a minus sign is rejected below.
    EXPECT_EQ(parse_one("+018A\tdevice\nB\tunauthorized\n"), expected);
}

TEST(AdbTrackDevices, SplitMessageWaitsForItsLastByte) {
    // The header promises 24 bytes, but only 17 have arrived.
    std::string pending = "0018A\tdevice\nB\tunauth";
    auto first = parse_track_devices(pending);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    // An incomplete message leaves the buffer untouched, header included, so the next read can
    // simply append to it.
    EXPECT_EQ(pending, "0018A\tdevice\nB\tunauth");
    // Completes the message and starts the next header; after parsing, only that partial header
    // "00" remains.
    pending += "orized\n00";
    auto second = parse_track_devices(pending);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].size(), 2u);
    EXPECT_EQ(pending, "00");
}

TEST(AdbTrackDevices, TwoMessagesInOneReadInStreamOrder) {
    // 0x9 covers exactly "A\tdevice\n", and it is followed by an empty message in the same buffer.
    std::string pending = "0009A\tdevice\n0000";
    auto lists = parse_track_devices(pending);
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[0].size(), 1u);
    EXPECT_TRUE((*lists)[1].empty());
}

TEST(AdbTrackDevices, BadHeaderIsAnError) {
    // Non-hex characters, a hex prefix, a minus sign and an invalid byte are each rejected with
    // the same error prefix.
    for (const std::string& bad : {std::string("zz12rest"), std::string("0x10"), std::string("-001"), std::string("\xff" "012", 4)}) {
        std::string pending = bad;
        auto lists = parse_track_devices(pending);
        ASSERT_FALSE(lists) << bad;
        EXPECT_TRUE(lists.error().starts_with("unexpected track-devices output: ")) << lists.error();
    }
    std::string pending = "zz12";
    // The error quotes the unparsed buffer.
    EXPECT_EQ(parse_track_devices(pending).error(), "unexpected track-devices output: zz12");
    pending = std::string("\xff" "012", 4);
    // An invalid byte in the quoted text is replaced by the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(parse_track_devices(pending).error(), "unexpected track-devices output: \xEF\xBF\xBD" "012");
}

TEST(AdbDeviceLine, Table) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, DeviceState>> expected;
    };
    // Fields are split on any whitespace, including Unicode spaces, and extra leading whitespace
    // and trailing words are ignored. A state word that doesn't match exactly, case included,
    // becomes other, and a line without two fields gives nullopt.
    const Case cases[] = {
        {"R58M\tdevice", std::pair{std::string("R58M"), DeviceState::device()}},
        {"  R58M   offline  extra words", std::pair{std::string("R58M"), DeviceState::offline()}},
        {"emulator-5554 recovery", std::pair{std::string("emulator-5554"), DeviceState::other("recovery")}},
        {"X Device", std::pair{std::string("X"), DeviceState::other("Device")}},  // case-sensitive
        {"X\xC2\xA0unauthorized", std::pair{std::string("X"), DeviceState::unauthorized()}},  // Unicode space
        {"lonely", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_device_line(c.line), c.expected) << c.line;
}

TEST(AdbDeviceState, DebugRendering) {
    // fmt writes the variant's name, and for other the text in quotes with escapes.
    EXPECT_EQ(DeviceState::device().fmt(), "Device");
    EXPECT_EQ(DeviceState::unauthorized().fmt(), "Unauthorized");
    EXPECT_EQ(DeviceState::offline().fmt(), "Offline");
    EXPECT_EQ(DeviceState::other("sideload").fmt(), "Other(\"sideload\")");
    EXPECT_EQ(DeviceState::other("a\"b\\c\x01\n").fmt(), "Other(\"a\\\"b\\\\c\\u{1}\\n\")");
}

TEST(AdbVersionOutput, Table) {
    struct Case {
        std::string output;
        std::string expected;  // description or error text
    };
    // The reason for empty output and for any text without a recognised version line.
    const std::string not_adb = "it doesn't answer like adb";
    // The version line may follow other lines and leading whitespace, but nothing may come before
    // it on its line. It needs three numeric fields compared numerically, so 1.0.041 counts as
    // 1.0.41, extra fields are dropped, and a field too large to hold is rejected. Versions below
    // 1.0.41 are too old, and a following "Version" line adds the build to the description.
    const Case cases[] = {
        {"x\nAndroid Debug Bridge version 1.0.41\nVersion 36.0.0\n", "adb 1.0.41 36.0.0"},
        {"Android Debug Bridge version 1.0.41\n", "adb 1.0.41"},
        {"   Android Debug Bridge version 1.0.41\r\nVersion 29.0.6-debian\r\nInstalled as /usr/bin/adb\r\n",
         "adb 1.0.41 29.0.6-debian"},
        {"Android Debug Bridge version 1.0.40\n", "it's too old (adb 1.0.40; Quillory needs 1.0.41 or newer)"},
        {"Android Debug Bridge version 0.9.99\n", "it's too old (adb 0.9.99; Quillory needs 1.0.41 or newer)"},
        {"Android Debug Bridge version 1.1.0\n", "adb 1.1.0"},
        {"Android Debug Bridge version 2.0.0\n", "adb 2.0.0"},
        {"Android Debug Bridge version 1.0.041\n", "adb 1.0.41"},
        {"Android Debug Bridge version 1.0.41.5\n", "adb 1.0.41"},
        {"Android Debug Bridge version +1.0.41\n", "adb 1.0.41"},
        {"Android Debug Bridge version 1.0\n", not_adb},
        {"Android Debug Bridge version 1.0.41-rc\n", not_adb},
        {"Android Debug Bridge version 1..41\n", not_adb},
        {"Android Debug Bridge version 1.0.4294967296\n", not_adb},
        {"My Android Debug Bridge version 1.0.41\n", not_adb},
        {"", not_adb},
        {"\xff\xfe" "Android Debug Bridge version 1.0.41\n", not_adb},
    };
    // Descriptions and errors are compared as one string, with the raw output shown on failure.
    for (const auto& c : cases) {
        const auto r = describe_version_output(c.output);
        EXPECT_EQ(r ? *r : r.error(), c.expected) << c.output;
    }
}

}  // namespace
}  // namespace quillory::adb
