/*
 * Tests the stream framing: each frame carries a two-byte little-endian length before its body.
 * StreamReader takes bytes in chunks of any size through append and hands back whole frames
 * through next, and encode adds the prefix.
 */
#include "quillory/server/framing.hpp"

#include <gtest/gtest.h>

namespace quillory::framing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_of(std::size_t n, std::uint8_t fill = 0xAB) { return Bytes(n, fill); }

Bytes prefixed(const Bytes& frame) {
    // Builds the two-byte little-endian length prefix by hand, so the reader is tested without
    // encode; a 5-byte body gets the prefix {5, 0}.
    Bytes out{static_cast<std::uint8_t>(frame.size() & 0xFF), static_cast<std::uint8_t>(frame.size() >> 8)};
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

TEST(StreamReader, CutsFramesAcrossReads) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<std::size_t> frames_after_each_read;  // cumulative count
    };
    const Bytes a = prefixed(frame_of(5, 1));
    const Bytes b = prefixed(frame_of(4, 2));
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    // Frame a is 7 bytes on the wire (2 prefix + 5 body), so cutting `both` at 8 leaves one byte
    // of b's prefix in the first read: a comes out then, b only after the second read.
    const std::vector<Case> cases = {
        {"prefix split over two reads, body in a third", {{a[0]}, {a[1]}, Bytes(a.begin() + 2, a.end())}, {0, 0, 1}},
        {"two frames in one read", {both}, {2}},
        {"second frame's prefix split", {Bytes(both.begin(), both.begin() + 8), Bytes(both.begin() + 8, both.end())}, {1, 2}},
        {"body split", {Bytes(a.begin(), a.begin() + 4), Bytes(a.begin() + 4, a.end())}, {0, 1}},
    };
    for (const auto& c : cases) {
        StreamReader reader;
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            reader.append(c.reads[i]);
            // next gives an error for a bad length, an empty optional when more bytes are needed,
            // or a frame; this loop drains every complete frame from the read.
            for (;;) {
                auto f = reader.next();
                ASSERT_TRUE(f) << c.name;
                if (!*f) break;
                got.push_back(**f);
            }
            EXPECT_EQ(got.size(), c.frames_after_each_read[i]) << c.name << " read " << i;
        }
        EXPECT_EQ(got[0], frame_of(5, 1)) << c.name;
        EXPECT_EQ(reader.pending(), 0u) << c.name;
    }
}

TEST(StreamReader, LengthBounds) {
    // 4 is the shortest length accepted, a message header per the error text below, and 65535 is
    // the largest a two-byte prefix can hold.
    for (std::size_t n : {4u, 65535u}) {
        StreamReader reader;
        reader.append(prefixed(frame_of(n)));
        auto f = reader.next();
        ASSERT_TRUE(f && *f) << n;
        EXPECT_EQ((*f)->size(), n);
    }
    StreamReader reader;
    const Bytes good = prefixed(frame_of(4));
    Bytes stream = good;
    stream.insert(stream.end(), {3, 0, 1, 2, 3});
    reader.append(stream);
    auto first = reader.next();
    ASSERT_TRUE(first && *first);  // the frame before the bad length still comes out
    auto bad = reader.next();
    ASSERT_FALSE(bad);
    // The prefix {3, 0} is below the minimum of 4, so the reader reports TooShort with that
    // length.
    EXPECT_EQ(bad.error(), (StreamFrameError{StreamFrameError::Kind::TooShort, 3}));
    EXPECT_EQ(bad.error().text(), "frame shorter than a message header (3 bytes)");
}

TEST(StreamFraming, EncodeWritesTheLittleEndianLength) {
    auto small = encode(frame_of(36));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), 38u);
    // 36 is 0x24, and the output is 38 bytes: 2 of prefix plus the 36-byte body.
    EXPECT_EQ((*small)[0], 0x24);
    EXPECT_EQ((*small)[1], 0x00);
    auto largest = encode(frame_of(65535));
    ASSERT_TRUE(largest);
    EXPECT_EQ((*largest)[0], 0xFF);
    EXPECT_EQ((*largest)[1], 0xFF);
    auto too_large = encode(frame_of(65536));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().text(), "message too large for a stream frame (65536 bytes)");
}

}  // namespace
}  // namespace quillory::framing
