/*
 * Tests the JSON reader and writer for message bodies. json::read<T> parses bytes into an optional
 * T that is empty on any refusal, and json::write appends T's text to a byte vector; the helpers
 * below wrap both around strings. The reader takes top-level objects only, fills defaults for
 * absent fields, takes each known key at most once, skips unknown keys with any valid value,
 * checks numbers against the field's type and range, caps nesting at json::max_depth and refuses
 * raw NUL bytes. The writer uses a fixed key order, omits unset optional fields and writes
 * non-finite numbers as null.
 */
#include "quillory/protocol/json.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quillory {
namespace {

using namespace protocol;

// Converts the text to bytes, embedded NULs included, since the string_view keeps its full length.
template <class T>
std::optional<T> read(std::string_view text) {
    return json::read<T>(test::bytes(text));
}

// Writes into an empty vector, so the returned text is exactly what write produced for v.
template <class T>
std::string write(const T& v) {
    std::vector<std::uint8_t> out;
    json::write(v, out);
    return {out.begin(), out.end()};
}

constexpr std::string_view area = R"("area":{"widthPx":1080,"heightPx":2400,"widthMm":68.5,"heightMm":152.2})";
constexpr std::string_view caps =
    R"("caps":{"pressure":true,"tilt":false,"hover":true,"barrelButton":false,"eraser":true})";

// extra goes just before the closing brace, so a non-empty extra must begin with a comma.
std::string hello_with(std::string_view extra) {
    return std::string(R"({"deviceName":"Tab","model":"M","formFactor":"tablet",)") + std::string(area) + "," +
           std::string(caps) + std::string(extra) + "}";
}

// Absent fields take their defaults: factor 1, state "tap", protocol 2, empty strings.
TEST(JsonRead, Defaults) {
    EXPECT_EQ(read<Zoom>("{}")->factor, 1);
    EXPECT_EQ(read<Zoom>(R"({"factor":2})")->factor, 2);
    EXPECT_EQ(read<Bye>("{}")->reason, "");
    EXPECT_EQ(*read<Action>("{}"), (Action{"", "tap"}));
    EXPECT_EQ(*read<Action>(R"({"id":"NEXT_APP"})"), (Action{"NEXT_APP", "tap"}));
    EXPECT_EQ(*read<Scroll>("{}"), (Scroll{0, 0}));

    auto ack = read<HelloAck>(R"({"accepted":false})");
    ASSERT_TRUE(ack);
    // Only accepted is required in a HelloAck.
    EXPECT_EQ(*ack, (HelloAck{.protocol = 2, .accepted = false}));

    auto hello = read<Hello>(hello_with(""));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->protocol, 2u);
    EXPECT_EQ(hello->area, (ActiveArea{1080, 2400, 68.5f, 152.2f}));
    EXPECT_EQ(hello->caps, (Capabilities{true, false, true, false, true}));
    EXPECT_EQ(hello->form_factor, FormFactor::Tablet);
}

TEST(JsonRead, AcceptedBodies) {
    // Every one of these must read as a Config or a HelloAck without failing.
    EXPECT_TRUE(read<Config>(R"({"pen":{}})"));
    // An empty pen object gives a default PenConfig, while null for pen or area is the same as
    // leaving it out.
    EXPECT_EQ(*read<Config>(R"({"pen":{}})"), (Config{.pen = PenConfig{}}));
    EXPECT_EQ(*read<Config>(R"({"pen":null,"area":null})"), Config{});
    EXPECT_EQ(read<HelloAck>(R"({"accepted":true,"udpPort":null})")->udp_port, std::nullopt);
    EXPECT_EQ(read<Config>(R"({"pen":{"rotation":-90}})")->pen->rotation, -90);
    // Float fields accept the exponent form 1e1.
    EXPECT_EQ(read<Config>(R"({"area":{"widthPx":1,"heightPx":2,"widthMm":70,"heightMm":1e1}})")->area->width_mm, 70.0f);
    // 4294967295 is the largest unsigned 32-bit value, the top of sessionId's range.
    EXPECT_EQ(read<HelloAck>(R"({"accepted":true,"sessionId":4294967295})")->session_id, 4294967295u);

    // Unknown keys are skipped with any valid value, and may repeat.
    EXPECT_TRUE(read<Bye>(R"({"extra":[1,{"a":null}],"reason":"r","extra":[1,{"a":null}]})"));
    // Whitespace around the object.
    EXPECT_EQ(read<Zoom>(" \n\t\r\f{\"factor\":3} \n\r\t")->factor, 3);
    // Every escape, and UTF-8.
    EXPECT_EQ(read<Bye>(R"({"reason":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})")->reason,
              "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    // Form factors.
    EXPECT_EQ(read<Hello>(hello_with(R"(,"formFactor2":1)"))->form_factor, FormFactor::Tablet);
    auto watch = std::string(R"({"deviceName":"W","model":"M","formFactor":"watch",)") + std::string(area) + "," +
                 std::string(caps) + "}";
    // An unknown form factor string reads as Unknown rather than failing the body.
    EXPECT_EQ(read<Hello>(watch)->form_factor, FormFactor::Unknown);
}

TEST(JsonRead, ArrayForms) {
    // area and crop may be arrays taken in field order; a short crop keeps defaults for the
    // missing entries, so [0.1] sets only the first, and the rest stay 0, 1, 1.
    auto c = read<Config>(R"({"area":[1080,2400,68.5,152.2],"pen":{"crop":[0.1]}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->area, (ActiveArea{1080, 2400, 68.5f, 152.2f}));
    EXPECT_EQ(*c->pen->crop, (Crop{0.1f, 0, 1, 1}));
    // area needs all four entries, and crop takes at most four.
    EXPECT_FALSE(read<Config>(R"({"area":[1080,2400,68.5]})"));
    EXPECT_FALSE(read<Config>(R"({"pen":{"crop":[0,0,1,1,5]}})"));
    EXPECT_TRUE(read<Config>(R"({"pen":[90,null,[0.1,0.2,0.3,0.4,0.5]]})"));
    // Top-level bodies are objects only.
    EXPECT_FALSE(read<Zoom>("[2]"));
}

TEST(JsonRead, RejectedBodies) {
    // Each fails for one reason: no body, a non-object top level, a null or a string where a
    // number is needed, trailing text, a repeated known key, a number beyond double range, a
    // comment, an invalid UTF-8 byte, single quotes or NaN.
    const std::vector<std::string> zooms = {
        "", "   ", "[]", "\"x\"", "1", "null", "{", R"({"factor":null})", R"({"factor":"2"})", "{}x", "{} {}",
        R"({"factor":2,"factor":3})", R"({"factor":1e999})", R"({"factor":-1e400})", "{}\f",
        "{\"factor\":1,/*c*/}", "{\"a\":\"\xff\"}", R"({'factor':1})", R"({"factor":NaN})"};
    for (const auto& z : zooms) EXPECT_FALSE(read<Zoom>(z)) << z;

    // udpPort must lie in 0..65535 and sessionId in 0..4294967295, written as a plain integer (7.0
    // and 7e0 are refused, though float fields take exponents); fields that are not optional
    // refuse null, and accepted may not repeat.
    const std::vector<std::string> acks = {
        R"({})",                                          // accepted is required
        R"({"accepted":1})",                              // not a boolean
        R"({"accepted":true,"udpPort":70000})",
        R"({"accepted":true,"udpPort":-1})",
        R"({"accepted":true,"sessionId":4294967296})",
        R"({"accepted":true,"sessionId":7.0})",
        R"({"accepted":true,"sessionId":7e0})",
        R"({"accepted":true,"protocol":null})",
        R"({"accepted":true,"pcName":null})",
        R"({"accepted":true,"reason":5})",
        R"({"accepted":true,"accepted":true})",
    };
    for (const auto& a : acks) EXPECT_FALSE(read<HelloAck>(a)) << a;

    EXPECT_FALSE(read<Config>(R"({"pen":{"rotation":90.5}})"));
    // rotation is a signed 32-bit integer: 2147483648 is one past its maximum, and -2147483648 is
    // its minimum.
    EXPECT_FALSE(read<Config>(R"({"pen":{"rotation":2147483648}})"));
    EXPECT_TRUE(read<Config>(R"({"pen":{"rotation":-2147483648}})"));
    // A finite number that single precision cannot hold is refused, not made infinite.
    EXPECT_FALSE(read<Config>(R"({"pen":{"smoothing":1e300}})"));
    // A repeated key is refused inside nested objects too.
    EXPECT_FALSE(read<Config>(R"({"pen":{"crop":{"left":0,"left":0}}})"));

    // This body lacks the caps object, so the Hello is refused.
    EXPECT_FALSE(read<Hello>(R"({"deviceName":"T","model":"M","formFactor":"phone",)" + std::string(area) + "}"));
    auto bad_caps = hello_with("");
    // The 15 characters "pressure":true become "pressure":1, and a number is not taken for a
    // boolean.
    bad_caps.replace(bad_caps.find("\"pressure\":true"), 15, "\"pressure\":1");
    EXPECT_FALSE(read<Hello>(bad_caps));
}

TEST(JsonRead, DeepNestingIsBounded) {
    // Within the bound an unknown nested value is skipped...
    std::string ok = "{\"x\":" + std::string(62, '[') + std::string(62, ']') + "}";
    EXPECT_TRUE(read<Bye>(ok));
    // ...beyond it the body is refused, however deep, without exhausting the stack.
    std::string deep = "{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}";
    EXPECT_FALSE(read<Bye>(deep));
    std::string huge = "{\"x\":" + std::string(1'000'000, '[');
    EXPECT_FALSE(read<Bye>(huge));

    // The bound exactly: 64 levels, objects and arrays together, the body's
    // own object included, are read; 65 are not.
    const auto nested = [](int levels) {
        // Level 1 is the body object holding reason; from level 2 on, even levels are arrays and
        // odd levels are objects with key y, so nested(3) is {"reason":"r","x":[{"y":1}]}.
        std::string open = "{\"reason\":\"r\",\"x\":", close = "}";
        for (int level = 2; level <= levels; ++level) {
            open += level % 2 ? "{\"y\":" : "[";
            close.insert(0, level % 2 ? "}" : "]");
        }
        return open + "1" + close;
    };
    ASSERT_EQ(json::max_depth, 64);
    EXPECT_TRUE(read<Bye>(nested(64)));
    // At exactly the bound the known field is still read.
    EXPECT_EQ(read<Bye>(nested(64))->reason, "r");
    EXPECT_FALSE(read<Bye>(nested(65)));
}

// The library stops at a NUL byte as if the input ended there.
TEST(JsonRead, RawNulAnywhereRefusesTheBody) {
    using namespace std::string_literals;
    // A raw NUL after the object, at the start, after whitespace, inside the object or inside a
    // string each refuses the body.
    const std::vector<std::string> bodies = {
        "{\"factor\":2}\0garbage"s, "{\"factor\":2}\0"s, "\0{\"factor\":2}"s, " \0{\"factor\":2}"s,
        "{\"factor\":2\0}"s,       "{\"x\":\"a\0b\",\"factor\":2}"s,
    };
    for (const auto& body : bodies) EXPECT_FALSE(read<Zoom>(body)) << test::to_hex(test::bytes(body));
    EXPECT_EQ(read<Bye>(R"({"reason":"a\u0000b"})")->reason, "a\0b"s) << "an escaped NUL is text like any other";
}

// Numbers too large for a double are valid JSON: under an unknown key they
// are skipped like any value, while a field never takes one.
TEST(JsonRead, UnknownKeysTakeNumbersTooLargeForADouble) {
    // A 401-digit integer, beyond double range.
    const std::string huge_integer = "1" + std::string(400, '0');
    // Each pair is a body and the factor it must read as; "1e999" in quotes is only a string.
    const std::vector<std::pair<std::string, double>> zooms = {
        {R"({"x":1e999})", 1},
        {R"({"x":-1e400,"factor":2})", 2},
        {R"({"factor":2,"x":1e999})", 2},
        {R"({"x":[1,1e999,3],"factor":4})", 4},
        {R"({"x":{"y":1e999,"z":[2e999]},"x":1e999,"factor":5})", 5},
        {"{\"x\":" + huge_integer + ",\"factor\":6}", 6},
        {R"({"x":"1e999","factor":7})", 7},
    };
    for (const auto& [body, factor] : zooms) {
        const auto zoom = read<Zoom>(body);
        ASSERT_TRUE(zoom) << body;
        EXPECT_EQ(zoom->factor, factor) << body;
    }
    EXPECT_EQ(read<Config>(R"({"pen":{"extra":1e999,"rotation":90}})")->pen->rotation, 90);

    // A huge number under an unknown key excuses nothing else: a bad field or broken syntax after
    // it still refuses the body.
    const std::vector<std::string> refused = {
        R"({"x":1e999,"factor":1e999})", R"({"factor":-1e999,"x":1})", "{\"factor\":" + huge_integer + "}",
        R"({"x":1e999,"factor":"2"})",   R"({"x":1e999,"factor":2)",    R"({"x":1e999,,"factor":2})",
    };
    for (const auto& body : refused) EXPECT_FALSE(read<Zoom>(body)) << body;
    EXPECT_FALSE(read<Config>(R"({"x":1e999,"pen":{"smoothing":1e999}})"));
    EXPECT_FALSE(read<Config>(R"({"pen":{"rotation":1e999}})"));
}

TEST(JsonWrite, ExactText) {
    // HelloAck always writes protocol, accepted, pcName, os and sessionId, and adds reason when
    // non-empty and udpPort when present, in the order protocol, accepted, reason, pcName, os,
    // udpPort, sessionId.
    EXPECT_EQ(write(HelloAck{.accepted = true, .pc_name = "PC", .os = "Windows", .session_id = 5}),
              R"({"protocol":2,"accepted":true,"pcName":"PC","os":"Windows","sessionId":5})");
    EXPECT_EQ(write(HelloAck{.accepted = false, .reason = "no", .udp_port = 9}),
              R"({"protocol":2,"accepted":false,"reason":"no","pcName":"","os":"","udpPort":9,"sessionId":0})");
    // Config omits absent members, and a PenConfig writes only the fields that were set.
    EXPECT_EQ(write(Config{}), "{}");
    EXPECT_EQ(write(Config{.pen = PenConfig{}}), R"({"pen":{}})");
    EXPECT_EQ(write(Config{.area = ActiveArea{1080, 2400, 68.5f, 152.2f}}),
              R"({"area":{"widthPx":1080,"heightPx":2400,"widthMm":68.5,"heightMm":152.2}})");
    EXPECT_EQ(write(Config{.pen = PenConfig{.rotation = -90, .smoothing = 0.1f}}),
              R"({"pen":{"rotation":-90,"smoothing":0.1}})");
    // 1/3 is written with 16 significant digits and 0.1f as 0.1, not as the float's longer double
    // expansion; NaN and infinity become null.
    EXPECT_EQ(write(Scroll{.dx = std::nan(""), .dy = 1.0 / 3}), R"({"dx":null,"dy":0.3333333333333333})");
    EXPECT_EQ(write(Zoom{.factor = std::numeric_limits<double>::infinity()}), R"({"factor":null})");
    EXPECT_EQ(write(Zoom{.factor = 1}), R"({"factor":1})");
    EXPECT_EQ(write(Action{}), R"({"id":"","state":"tap"})");
    EXPECT_EQ(write(Bye{std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9")}),
              "{\"reason\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"}");
}

// NaN is written as null, which the reader refuses for a number field, so the body does not read
// back.
TEST(JsonWrite, NonFiniteDoesNotReadBack) {
    std::vector<std::uint8_t> out;
    json::write(Scroll{.dx = std::nan("")}, out);
    EXPECT_FALSE(json::read<Scroll>(out));
}

}  // namespace
}  // namespace quillory
