/*
 * Turns one frame into a Message and back; a frame is a four-byte header of 'Q', 'L', the protocol
 * version and a type byte, then a body. Decoding checks the header, then passes JSON types to
 * json::read and binary types to small decoders built on Reader, a little-endian cursor that names
 * the missing width when a body runs short. Encoding checks the message first, writes the header,
 * then lays out each binary body exactly as its decoder reads it, leaving the other types to
 * json::write.
 */
#include "quillory/protocol/codec.hpp"

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "quillory/protocol/json.hpp"

namespace quillory::codec {
namespace {

using namespace protocol;

WireError error(WireErrorKind kind, std::optional<std::uint8_t> type = {}, std::optional<std::uint64_t> number = {}) {
    return WireError{kind, type, number};
}

// Little-endian field reader over a body; each read names its width for the
// Truncated error.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::uint8_t type) : bytes_(bytes), type_(type) {}

    template <class T>
    std::expected<T, WireError> uint() {
        // pos_ never passes the size, so the subtraction cannot wrap. Each byte is shifted into
        // place, so the bytes 34 12 read as a uint16_t give 0x1234.
        if (bytes_.size() - pos_ < sizeof(T)) return std::unexpected(truncated(sizeof(T)));
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes_[pos_ + i]) << (8 * i));
        pos_ += sizeof(T);
        return v;
    }
    template <std::size_t N>
    std::expected<std::array<std::uint8_t, N>, WireError> array() {
        if (bytes_.size() - pos_ < N) return std::unexpected(truncated(N));
        std::array<std::uint8_t, N> a;
        std::memcpy(a.data(), bytes_.data() + pos_, N);
        pos_ += N;
        return a;
    }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }
    WireError truncated(std::size_t width) const { return error(WireErrorKind::Truncated, type_, width); }
    // Fixed-size bodies end with this: any byte left after the last field is TrailingBytes, not
    // ignored.
    std::expected<void, WireError> finish() const {
        if (remaining() != 0) return std::unexpected(error(WireErrorKind::TrailingBytes, type_));
        return {};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::uint8_t type_;
};

// Binds `var` to the value of an expected, or returns its error from the enclosing function, which
// must itself return an expected with WireError; it also declares `var_r`, so each name can be
// used once per scope.
#define QTRY(var, expr)                                   \
    auto var##_r = (expr);                                \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = *var##_r

template <class T>
std::expected<Message, WireError> read_json(std::span<const std::uint8_t> body, std::uint8_t type) {
    auto v = json::read<T>(body);
    // The JSON reader gives no reason, so every rejected body becomes BadJson carrying only the
    // type.
    if (!v) return std::unexpected(error(WireErrorKind::BadJson, type));
    return Message(std::move(*v));
}

std::expected<Message, WireError> decode_init(Reader& r) {
    QTRY(mode, r.uint<std::uint8_t>());
    // Only 0 (Connect) and 1 (Pair) exist, and the BadEnum names type 3. The fields that follow
    // add 1 + 16 + 16 + 32 + 65 = 130 body bytes, the 134-byte frame.
    if (mode > 1) return std::unexpected(error(WireErrorKind::BadEnum, 3));
    HandshakeInit m;
    m.mode = static_cast<HandshakeMode>(mode);
    QTRY(phone, r.array<16>());
    QTRY(pc, r.array<16>());
    QTRY(nonce, r.array<32>());
    QTRY(key, r.array<65>());
    m.phone_id = phone;
    m.pc_id = pc;
    m.nonce = nonce;
    m.public_key = key;
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return m;
}

std::expected<Message, WireError> decode_reply(Reader& r) {
    QTRY(status, r.uint<std::uint8_t>());
    // Statuses 0 to 3 are the four HandshakeStatus values; the fields sum to 146 body bytes, the
    // 150-byte frame.
    if (status > 3) return std::unexpected(error(WireErrorKind::BadEnum, 4));
    HandshakeReply m;
    m.status = static_cast<HandshakeStatus>(status);
    QTRY(pc, r.array<16>());
    QTRY(nonce, r.array<32>());
    QTRY(key, r.array<65>());
    QTRY(proof, r.array<32>());
    m.pc_id = pc;
    m.nonce = nonce;
    m.public_key = key;
    m.proof = proof;
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return m;
}

std::expected<Message, WireError> decode_finish(Reader& r) {
    QTRY(proof, r.array<32>());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return HandshakeFinish{proof};
}

std::expected<Message, WireError> decode_ping(Reader& r) {
    QTRY(seq, r.uint<std::uint32_t>());
    QTRY(time, r.uint<std::uint64_t>());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return Ping{seq, time};
}

std::expected<Message, WireError> decode_pong(Reader& r) {
    QTRY(seq, r.uint<std::uint32_t>());
    QTRY(ping_time, r.uint<std::uint64_t>());
    QTRY(receive_time, r.uint<std::uint64_t>());
    QTRY(send_time, r.uint<std::uint64_t>());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return Pong{seq, ping_time, receive_time, send_time};
}

std::expected<Message, WireError> decode_record(Reader& r) {
    QTRY(session, r.uint<std::uint32_t>());
    QTRY(counter, r.uint<std::uint64_t>());
    // After the 12 bytes of session id and counter the body must still hold the 16-byte tag.
    // Everything after them, ciphertext and tag together, becomes the sealed payload, so an empty
    // ciphertext is accepted and no bytes can be left over.
    if (r.remaining() < record_tag_size) return std::unexpected(error(WireErrorKind::Truncated, 80));
    auto rest = r.rest();
    return Record{session, counter, std::vector<std::uint8_t>(rest.begin(), rest.end())};
}

// ---- encoding ----

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
    // Least significant byte first, the order Reader::uint reads.
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <std::size_t N>
void put(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& a) {
    out.insert(out.end(), a.begin(), a.end());
}

// Fills 12 bytes at p: four little-endian 16-bit fields, the tilts as their two's-complement
// bytes, the flags, and a zero byte that the decoder skips.
void write_sample(std::uint8_t* p, const PenSample& s) {
    auto u16 = [&](std::size_t at, std::uint16_t v) {
        p[at] = static_cast<std::uint8_t>(v);
        p[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    u16(0, s.dt);
    u16(2, s.x);
    u16(4, s.y);
    u16(6, s.pressure);
    p[8] = static_cast<std::uint8_t>(s.tilt_x);
    p[9] = static_cast<std::uint8_t>(s.tilt_y);
    p[10] = s.flags;
    p[11] = 0;
}

}  // namespace

std::string EncodeError::text() const {
    return fmt::format("{}({})", kind == Kind::TooManySamples ? "TooManySamples" : "UnknownType", value);
}

std::expected<void, WireError> decode_pen_batch_into(std::span<const std::uint8_t> body, std::uint8_t type,
                                                     PenBatch& out) {
    Reader r(body, type);
    QTRY(seq, r.uint<std::uint32_t>());
    QTRY(time, r.uint<std::uint64_t>());
    QTRY(count, r.uint<std::uint16_t>());
    // The count is checked before the size, so an oversized count is reported with the count as
    // its number. With 2 samples, want is 24 and the body must be exactly 14 + 24 = 38 bytes.
    if (count > max_pen_samples) return std::unexpected(error(WireErrorKind::TooManySamples, {}, count));
    const std::size_t want = pen_sample_size * count;
    // All checks run before `out` is written, so here a rejected body leaves the batch as it was.
    if (r.remaining() < want) return std::unexpected(error(WireErrorKind::Truncated, type));
    if (r.remaining() > want) return std::unexpected(error(WireErrorKind::TrailingBytes, type));
    out.seq = seq;
    out.time = time;
    // resize keeps the vector's capacity, so a reused batch allocates only when a larger count
    // arrives.
    out.samples.resize(count);
    const std::uint8_t* p = r.rest().data();
    for (std::size_t i = 0; i < count; ++i, p += pen_sample_size) {
        // Byte 11 of each sample is never read.
        auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)); };
        PenSample& s = out.samples[i];
        s.dt = u16(0);
        s.x = u16(2);
        s.y = u16(4);
        s.pressure = u16(6);
        // A byte of 0xF6 gives a tilt of -10.
        s.tilt_x = static_cast<std::int8_t>(p[8]);
        s.tilt_y = static_cast<std::int8_t>(p[9]);
        s.flags = p[10];
    }
    return {};
}

std::expected<PenBatch, WireError> decode_pen_batch(std::span<const std::uint8_t> body, std::uint8_t type) {
    PenBatch batch;
    if (auto r = decode_pen_batch_into(body, type, batch); !r) return std::unexpected(r.error());
    return batch;
}

std::expected<Message, WireError> decode(std::span<const std::uint8_t> frame) {
    // A frame too short for its header reports its length as the number; bad magic and bad version
    // do too, with the version byte carried in the type field.
    if (frame.size() < frame_header_size) return std::unexpected(error(WireErrorKind::FrameTooShort, {}, frame.size()));
    if (frame[0] != 'Q' || frame[1] != 'L') return std::unexpected(error(WireErrorKind::BadMagic, {}, frame.size()));
    if (frame[2] != protocol_version)
        return std::unexpected(error(WireErrorKind::BadVersion, frame[2], frame.size()));
    const std::uint8_t type = frame[3];
    const auto body = frame.subspan(frame_header_size);
    // Only the binary decoders use the Reader; the JSON and pen batch readers take the body span
    // directly.
    Reader r(body, type);
    switch (type) {
        case 1: return read_json<Hello>(body, type);
        case 2: return read_json<HelloAck>(body, type);
        case 3: return decode_init(r);
        case 4: return decode_reply(r);
        case 5: return decode_finish(r);
        case 16: {
            auto b = decode_pen_batch(body, type);
            if (!b) return std::unexpected(b.error());
            return Message(std::move(*b));
        }
        case 32: return read_json<Action>(body, type);
        case 33: return read_json<Scroll>(body, type);
        case 34: return read_json<Zoom>(body, type);
        case 48: return read_json<Config>(body, type);
        case 64: return decode_ping(r);
        case 65: return decode_pong(r);
        case 80: return decode_record(r);
        case 127: return read_json<Bye>(body, type);
        // An unknown type succeeds with its body unread, whatever its length.
        default: return Unknown{type};
    }
}

std::expected<void, EncodeError> encode_into(const Message& message, std::vector<std::uint8_t>& out) {
    // Both refusals come before the header is written, so a failed call leaves `out` as it was.
    if (const auto* u = std::get_if<Unknown>(&message)) return std::unexpected(EncodeError{EncodeError::Kind::UnknownType, u->type});
    if (const auto* b = std::get_if<PenBatch>(&message); b && b->samples.size() > max_pen_samples)
        return std::unexpected(EncodeError{EncodeError::Kind::TooManySamples, b->samples.size()});
    out.push_back('Q');
    out.push_back('L');
    out.push_back(protocol_version);
    out.push_back(type_byte(message));
    // Each binary branch writes its fields in the order its decoder reads them; the sample count
    // fits a uint16_t because the check above capped it at 96.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, HandshakeInit>) {
                out.push_back(static_cast<std::uint8_t>(m.mode));
                put(out, m.phone_id);
                put(out, m.pc_id);
                put(out, m.nonce);
                put(out, m.public_key);
            } else if constexpr (std::is_same_v<T, HandshakeReply>) {
                out.push_back(static_cast<std::uint8_t>(m.status));
                put(out, m.pc_id);
                put(out, m.nonce);
                put(out, m.public_key);
                put(out, m.proof);
            } else if constexpr (std::is_same_v<T, HandshakeFinish>) {
                put(out, m.proof);
            } else if constexpr (std::is_same_v<T, PenBatch>) {
                put(out, m.seq);
                put(out, m.time);
                put(out, static_cast<std::uint16_t>(m.samples.size()));
                const std::size_t at = out.size();
                // Space for all the samples is added at once and filled in place.
                out.resize(at + pen_sample_size * m.samples.size());
                for (std::size_t i = 0; i < m.samples.size(); ++i)
                    write_sample(out.data() + at + i * pen_sample_size, m.samples[i]);
            } else if constexpr (std::is_same_v<T, Ping>) {
                put(out, m.seq);
                put(out, m.time);
            } else if constexpr (std::is_same_v<T, Pong>) {
                put(out, m.seq);
                put(out, m.ping_time);
                put(out, m.receive_time);
                put(out, m.send_time);
            } else if constexpr (std::is_same_v<T, Record>) {
                put(out, m.session_id);
                put(out, m.counter);
                out.insert(out.end(), m.sealed.begin(), m.sealed.end());
            } else if constexpr (std::is_same_v<T, Unknown>) {
                // Refused above.
            } else {
                // The alternatives left here are the seven JSON messages: Hello, HelloAck, Bye,
                // Config, Action, Scroll and Zoom.
                json::write(m, out);
            }
        },
        message);
    return {};
}

std::expected<std::vector<std::uint8_t>, EncodeError> encode(const Message& message) {
    std::vector<std::uint8_t> out;
    out.reserve(64);
    if (auto r = encode_into(message, out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace quillory::codec
