/*
 * Reads and writes the JSON bodies of protocol messages. parse requires the first non-whitespace
 * byte to be '{' and runs the library's SAX parser into a small Node tree through TreeBuilder; if
 * a number too large for a double stops it, it retries with those numbers replaced. Typed get
 * overloads then fill each struct through Fields, which matches object members, or array elements
 * by position for nested records, to a key table, ignoring unknown keys and refusing a known key
 * given twice. Writing goes the other way: Writer appends compact JSON to a byte vector, and
 * put/field overloads emit each struct's keys in a fixed order, leaving out absent optionals.
 */
#include "quillory/protocol/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillory::json {
namespace {

using namespace protocol;

// ---- reading: a small document tree built from the library's event parser ----
//
// The event parser is not recursive and keeps every member of an object, so
// repeated keys can be seen (the library's own tree would keep only one).

struct Node {
    // Overflow: a number too large for a double; no field accepts it, but
    // under an unknown key it is as good as any other value.
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, Overflow, String, Array, Object };
    // Kind says which of the value members below holds the data; the others keep their defaults.
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0;
    std::string text;
    // For objects, keys[i] names items[i]; TreeBuilder::key pushes the key just before its value
    // is placed, which keeps the two lists in step.
    std::vector<std::string> keys;  // objects: one key per item
    std::vector<Node> items;        // array elements or object values
};

// Each SAX callback builds a Node and places it either in the innermost open container or as the
// root. Returning false from a callback stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    // `overflows`: the ordinals, among the body's numbers, of those that were
    // too large for a double (and now read 0), in increasing order.
    explicit TreeBuilder(Node& root, std::span<const std::size_t> overflows = {}) : root_(root), overflows_(overflows) {}

    // The parse stopped at a number too large for a double.
    bool overflowed() const { return overflowed_; }

    bool null() override { return value(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = v;
        return value(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.kind = Node::Kind::Int;
        n.integer = v;
        return number(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Kind::Uint;
        n.unsigned_integer = v;
        return number(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) override {
        // A non-finite float stops the parse rather than entering the tree.
        if (!std::isfinite(v)) return false;
        Node n;
        n.kind = Node::Kind::Float;
        n.number = v;
        return number(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return value(std::move(n));
    }
    // Binary values do not occur in JSON text; any that arrives fails the parse.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool key(string_t& k) override {
        stack_.back()->keys.push_back(std::move(k));
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // Remembers whether the failure was a number overflow, so parse can tell when a retry with
        // replaced numbers is worth making; any other error leaves the flag false.
        overflowed_ = e.id == number_overflow;
        return false;
    }

private:
    static constexpr int number_overflow = 406;  // the library's out_of_range error for it

    // Counts every number in document order, the same order in which replace_overflows numbers
    // them. When the count reaches the next listed ordinal, the node becomes Overflow. For
    // example, with ordinals {2} the first two numbers stay as they are and the third, read as the
    // written 0, becomes Overflow.
    bool number(Node&& n) {
        if (next_overflow_ < overflows_.size() && overflows_[next_overflow_] == numbers_) {
            n = Node{};
            n.kind = Node::Kind::Overflow;
            ++next_overflow_;
        }
        ++numbers_;
        return value(std::move(n));
    }
    // The parent's item list does not grow while a child is open, so the
    // pointers on the stack stay valid.
    Node* place(Node&& n) {
        // The first value at top level becomes the root. A second one returns null, which fails
        // the parse.
        if (stack_.empty()) {
            if (has_root_) return nullptr;
            has_root_ = true;
            root_ = std::move(n);
            return &root_;
        }
        stack_.back()->items.push_back(std::move(n));
        return &stack_.back()->items.back();
    }
    bool value(Node&& n) { return place(std::move(n)) != nullptr; }
    bool open(Node::Kind kind) {
        // Refuses to open a container once max_depth containers are already open, which bounds the
        // nesting the tree can hold.
        if (stack_.size() >= static_cast<std::size_t>(max_depth)) return false;
        Node n;
        n.kind = kind;
        Node* p = place(std::move(n));
        if (!p) return false;
        stack_.push_back(p);
        return true;
    }

    Node& root_;
    bool has_root_ = false;
    // Pointers to the open containers, with the innermost last; end_object and end_array pop them.
    std::vector<Node*> stack_;
    std::span<const std::size_t> overflows_;
    std::size_t next_overflow_ = 0;
    std::size_t numbers_ = 0;
    bool overflowed_ = false;
};

// The body with every number too large for a double written as 0, and those
// numbers' ordinals among all its numbers. The library's own lexer finds
// them, so the tokens are exactly those its parser sees.
struct WithoutOverflows {
    std::vector<std::uint8_t> text;
    std::vector<std::size_t> ordinals;
};

// Scans the body with the library's lexer and counts every number token. For a float token whose
// value is not finite, it copies the body up to the token's start, writes '0' in its place and
// skips past it. Example: {"a":1,"b":1e999} gives ordinals {1} and text {"a":1,"b":0}.
WithoutOverflows replace_overflows(std::span<const std::uint8_t> body) {
    using Lexer = nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const std::uint8_t*>>;
    using Token = Lexer::token_type;
    Lexer lexer(nlohmann::detail::input_adapter(body.data(), body.data() + body.size()));
    WithoutOverflows out;
    std::size_t copied = 0;
    std::size_t numbers = 0;
    for (;;) {
        const Token token = lexer.scan();
        if (token == Token::end_of_input || token == Token::parse_error) break;
        if (token != Token::value_float && token != Token::value_integer && token != Token::value_unsigned) continue;
        if (token == Token::value_float && !std::isfinite(lexer.get_number_float())) {
            // A number token is ASCII, so its text is as long as its bytes.
            const std::size_t end = lexer.get_position().chars_read_total;
            const std::size_t start = end - lexer.get_token_string().size();
            out.text.insert(out.text.end(), body.begin() + static_cast<std::ptrdiff_t>(copied),
                            body.begin() + static_cast<std::ptrdiff_t>(start));
            out.text.push_back('0');
            copied = end;
            out.ordinals.push_back(numbers);
        }
        ++numbers;
    }
    // Copies whatever follows the last replaced number, or the whole body if none was replaced.
    out.text.insert(out.text.end(), body.begin() + static_cast<std::ptrdiff_t>(copied), body.end());
    return out;
}

bool sax_parse(std::span<const std::uint8_t> text, TreeBuilder& builder) {
    try {
        // The final true asks the library for strict parsing, so content after the root value
        // fails. Any exception the library throws is also reported as false.
        return nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Node> parse(std::span<const std::uint8_t> body) {
    // The library takes a NUL byte for the end of the input and would accept
    // whatever follows it; raw NUL is never valid JSON anyway.
    if (std::find(body.begin(), body.end(), std::uint8_t{0}) != body.end()) return std::nullopt;
    std::size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\f' || body[i] == '\r'))
        ++i;
    // Only an object body is accepted; an all-whitespace or empty body is refused here.
    if (i == body.size() || body[i] != '{') return std::nullopt;
    const auto rest = body.subspan(i);
    Node root;
    TreeBuilder builder(root);
    if (sax_parse(rest, builder)) return root;
    // The library refuses numbers too large for a double outright, though
    // they are valid JSON; read them as values no field accepts, so that
    // one under an unknown key does not fail the body.
    if (!builder.overflowed()) return std::nullopt;
    const auto replaced = replace_overflows(rest);
    // The root is reset because the first attempt may have left a partial tree in it.
    root = Node{};
    TreeBuilder again(root, replaced.ordinals);
    if (!sax_parse(replaced.text, again)) return std::nullopt;
    return root;
}

// ---- typed field readers ----

bool get(const Node& n, bool& out) {
    if (n.kind != Node::Kind::Bool) return false;
    out = n.boolean;
    return true;
}
bool get(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::String) return false;
    out = n.text;
    return true;
}
// Range-checks before casting, so no value wraps. For a uint16_t, an Int of -1 falls below the
// minimum 0 and one of 70000 exceeds 65535, and both are refused. Overflow, Float and all other
// kinds are refused.
template <class T>
bool get_integer(const Node& n, T& out) {
    if (n.kind == Node::Kind::Int) {
        if (n.integer < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (n.integer > 0 && static_cast<std::uint64_t>(n.integer) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            return false;
        out = static_cast<T>(n.integer);
        return true;
    }
    if (n.kind == Node::Kind::Uint) {
        if (n.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(n.unsigned_integer);
        return true;
    }
    return false;
}
bool get(const Node& n, std::uint32_t& out) { return get_integer(n, out); }
bool get(const Node& n, std::uint16_t& out) { return get_integer(n, out); }
bool get(const Node& n, std::int32_t& out) { return get_integer(n, out); }
bool get(const Node& n, double& out) {
    // Integers are widened to double. Overflow nodes fall to the default case, which is how every
    // numeric field refuses them.
    switch (n.kind) {
        case Node::Kind::Int: out = static_cast<double>(n.integer); return true;
        case Node::Kind::Uint: out = static_cast<double>(n.unsigned_integer); return true;
        case Node::Kind::Float: out = n.number; return true;
        default: return false;
    }
}
// A finite number too large for single precision is refused rather than
// turned into an infinity.
bool get(const Node& n, float& out) {
    double d;
    if (!get(n, d)) return false;
    const float f = static_cast<float>(d);
    if (!std::isfinite(f)) return false;
    out = f;
    return true;
}
// Unknown strings become FormFactor::Unknown instead of failing; only a value that is not a string
// fails.
bool get(const Node& n, FormFactor& out) {
    std::string s;
    if (!get(n, s)) return false;
    out = s == "phone" ? FormFactor::Phone : s == "tablet" ? FormFactor::Tablet : FormFactor::Unknown;
    return true;
}

// Declared ahead because nested records reach one another through the optional and Fields
// templates before their definitions appear.
template <class T>
std::optional<T> read_record(const Node& n, bool allow_array);

bool get(const Node& n, ActiveArea& out);
bool get(const Node& n, Capabilities& out);
bool get(const Node& n, Crop& out);
bool get(const Node& n, PressureCurve& out);
bool get(const Node& n, PenConfig& out);

// Optional fields: null counts as absent.
template <class T>
bool get(const Node& n, std::optional<T>& out) {
    if (n.kind == Node::Kind::Null) {
        out.reset();
        return true;
    }
    T v{};
    if (!get(n, v)) return false;
    out = std::move(v);
    return true;
}

// The members of one object (or the values of its array form) matched to
// the record's keys, in table order.
class Fields {
public:
    template <std::size_t N>
    static std::optional<Fields> match(const Node& n, const std::array<std::string_view, N>& keys, bool allow_array) {
        Fields f;
        f.slots_.assign(N, nullptr);
        if (n.kind == Node::Kind::Object) {
            for (std::size_t i = 0; i < n.items.size(); ++i) {
                for (std::size_t k = 0; k < N; ++k) {
                    if (n.keys[i] != keys[k]) continue;
                    // Unknown keys match no slot and are ignored, even when repeated.
                    if (f.slots_[k]) return std::nullopt;  // a known key given twice
                    f.slots_[k] = &n.items[i];
                }
            }
            return f;
        }
        if (allow_array && n.kind == Node::Kind::Array) {
            // Elements fill the slots by position, up to N of them. Missing trailing slots stay
            // null, so required fails and optional keeps its default. For example, [100,200,50,80]
            // reads as widthPx 100, heightPx 200, widthMm 50 and heightMm 80.
            if (n.items.size() > N) return std::nullopt;
            for (std::size_t i = 0; i < n.items.size(); ++i) f.slots_[i] = &n.items[i];
            return f;
        }
        return std::nullopt;
    }

    // A key that must be present.
    template <class T>
    bool required(std::size_t k, T& out) {
        // A present value of the wrong type fails even through optional below; an explicit null is
        // accepted only where out is a std::optional.
        return slots_[k] && get(*slots_[k], out);
    }
    // A key whose absence leaves `out` at its default.
    template <class T>
    bool optional(std::size_t k, T& out) {
        return !slots_[k] || get(*slots_[k], out);
    }

private:
    std::vector<const Node*> slots_;
};

bool get(const Node& n, ActiveArea& out) {
    static constexpr std::array<std::string_view, 4> keys{"widthPx", "heightPx", "widthMm", "heightMm"};
    auto f = Fields::match(n, keys, true);
    // All four dimensions are required, in either the object form or the array form.
    return f && f->required(0, out.width_px) && f->required(1, out.height_px) && f->required(2, out.width_mm) &&
           f->required(3, out.height_mm);
}

bool get(const Node& n, Capabilities& out) {
    static constexpr std::array<std::string_view, 5> keys{"pressure", "tilt", "hover", "barrelButton", "eraser"};
    auto f = Fields::match(n, keys, true);
    return f && f->required(0, out.pressure) && f->required(1, out.tilt) && f->required(2, out.hover) &&
           f->required(3, out.barrel_button) && f->required(4, out.eraser);
}

bool get(const Node& n, Crop& out) {
    static constexpr std::array<std::string_view, 4> keys{"left", "top", "right", "bottom"};
    // out is reset first so that absent keys end up at the Crop defaults rather than at earlier
    // contents; the same holds for PressureCurve and PenConfig.
    out = Crop{};
    auto f = Fields::match(n, keys, true);
    return f && f->optional(0, out.left) && f->optional(1, out.top) && f->optional(2, out.right) &&
           f->optional(3, out.bottom);
}

bool get(const Node& n, PressureCurve& out) {
    static constexpr std::array<std::string_view, 5> keys{"x1", "y1", "x2", "y2", "maxInput"};
    out = PressureCurve{};
    auto f = Fields::match(n, keys, true);
    return f && f->optional(0, out.x1) && f->optional(1, out.y1) && f->optional(2, out.x2) &&
           f->optional(3, out.y2) && f->optional(4, out.max_input);
}

bool get(const Node& n, PenConfig& out) {
    static constexpr std::array<std::string_view, 6> keys{"rotation", "crop",    "pressureCurve",
                                                          "smoothing", "fingers", "trackpadSpeed"};
    out = PenConfig{};
    auto f = Fields::match(n, keys, true);
    return f && f->optional(0, out.rotation) && f->optional(1, out.crop) && f->optional(2, out.pressure_curve) &&
           f->optional(3, out.smoothing) && f->optional(4, out.fingers) && f->optional(5, out.trackpad_speed);
}

bool get(const Node& n, Hello& out) {
    static constexpr std::array<std::string_view, 6> keys{"protocol", "deviceName", "model",
                                                          "formFactor", "area", "caps"};
    // Top-level messages must be objects (allow_array is false). Of the six keys, only protocol
    // may be absent.
    auto f = Fields::match(n, keys, false);
    return f && f->optional(0, out.protocol) && f->required(1, out.device_name) && f->required(2, out.model) &&
           f->required(3, out.form_factor) && f->required(4, out.area) && f->required(5, out.caps);
}

bool get(const Node& n, HelloAck& out) {
    static constexpr std::array<std::string_view, 7> keys{"protocol", "accepted", "reason",   "pcName",
                                                          "os",       "udpPort",  "sessionId"};
    auto f = Fields::match(n, keys, false);
    // accepted is the only required key; every other member may be absent.
    return f && f->optional(0, out.protocol) && f->required(1, out.accepted) && f->optional(2, out.reason) &&
           f->optional(3, out.pc_name) && f->optional(4, out.os) && f->optional(5, out.udp_port) &&
           f->optional(6, out.session_id);
}

bool get(const Node& n, Bye& out) {
    static constexpr std::array<std::string_view, 1> keys{"reason"};
    auto f = Fields::match(n, keys, false);
    return f && f->optional(0, out.reason);
}

bool get(const Node& n, Config& out) {
    static constexpr std::array<std::string_view, 2> keys{"pen", "area"};
    auto f = Fields::match(n, keys, false);
    return f && f->optional(0, out.pen) && f->optional(1, out.area);
}

bool get(const Node& n, Action& out) {
    static constexpr std::array<std::string_view, 2> keys{"id", "state"};
    auto f = Fields::match(n, keys, false);
    return f && f->optional(0, out.id) && f->optional(1, out.state);
}

bool get(const Node& n, Scroll& out) {
    static constexpr std::array<std::string_view, 2> keys{"dx", "dy"};
    auto f = Fields::match(n, keys, false);
    return f && f->optional(0, out.dx) && f->optional(1, out.dy);
}

bool get(const Node& n, Zoom& out) {
    static constexpr std::array<std::string_view, 1> keys{"factor"};
    auto f = Fields::match(n, keys, false);
    return f && f->optional(0, out.factor);
}

// ---- writing ----

class Writer {
public:
    // Emits JSON with no whitespace. first_ decides whether a comma goes before the next key: open
    // resets it for the new object, and close sets it false so a key after a nested object gets a
    // comma, as in {"a":{"b":1},"c":2}.
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void open() {
        out_.push_back('{');
        first_ = true;
    }
    void close() {
        out_.push_back('}');
        first_ = false;
    }
    void key(std::string_view k) {
        if (!first_) out_.push_back(',');
        first_ = false;
        string(k);
        out_.push_back(':');
    }
    void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void string(std::string_view s) {
        static constexpr char hex[] = "0123456789abcdef";
        out_.push_back('"');
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': raw("\\\""); break;
                case '\\': raw("\\\\"); break;
                case 0x08: raw("\\b"); break;
                case 0x09: raw("\\t"); break;
                case 0x0A: raw("\\n"); break;
                case 0x0C: raw("\\f"); break;
                case 0x0D: raw("\\r"); break;
                default:
                    if (c < 0x20) {
                        raw("\\u00");
                        out_.push_back(static_cast<std::uint8_t>(hex[c >> 4]));
                        out_.push_back(static_cast<std::uint8_t>(hex[c & 15]));
                    } else {
                        out_.push_back(c);
                    }
            }
        }
        out_.push_back('"');
    }
    template <class T>
    void number(T v) {
        if constexpr (std::is_floating_point_v<T>) {
            // A non-finite float is written as null. The reader takes null as absent for an
            // optional field and refuses it for a required one.
            if (!std::isfinite(v)) {
                raw("null");
                return;
            }
        }
        char buf[64];
        // Integers in decimal; floating point as the shortest text that reads back the same.
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    void boolean(bool v) { raw(v ? "true" : "false"); }

private:
    std::vector<std::uint8_t>& out_;
    bool first_ = true;
};

void put(Writer& w, const std::string& v) { w.string(v); }
void put(Writer& w, bool v) { w.boolean(v); }
void put(Writer& w, std::uint32_t v) { w.number(v); }
void put(Writer& w, std::uint16_t v) { w.number(v); }
void put(Writer& w, std::int32_t v) { w.number(v); }
void put(Writer& w, float v) { w.number(v); }
void put(Writer& w, double v) { w.number(v); }
void put(Writer& w, FormFactor v) {
    w.string(v == FormFactor::Phone ? "phone" : v == FormFactor::Tablet ? "tablet" : "unknown");
}
void put(Writer& w, const ActiveArea& v);
void put(Writer& w, const Capabilities& v);
void put(Writer& w, const Crop& v);
void put(Writer& w, const PressureCurve& v);
void put(Writer& w, const PenConfig& v);

template <class T>
void field(Writer& w, std::string_view key, const T& v) {
    w.key(key);
    put(w, v);
}
// Absent optional fields are left out, never written as null.
template <class T>
void field(Writer& w, std::string_view key, const std::optional<T>& v) {
    if (v) field(w, key, *v);
}

void put(Writer& w, const ActiveArea& v) {
    w.open();
    field(w, "widthPx", v.width_px);
    field(w, "heightPx", v.height_px);
    field(w, "widthMm", v.width_mm);
    field(w, "heightMm", v.height_mm);
    w.close();
}
void put(Writer& w, const Capabilities& v) {
    w.open();
    field(w, "pressure", v.pressure);
    field(w, "tilt", v.tilt);
    field(w, "hover", v.hover);
    field(w, "barrelButton", v.barrel_button);
    field(w, "eraser", v.eraser);
    w.close();
}
void put(Writer& w, const Crop& v) {
    w.open();
    field(w, "left", v.left);
    field(w, "top", v.top);
    field(w, "right", v.right);
    field(w, "bottom", v.bottom);
    w.close();
}
void put(Writer& w, const PressureCurve& v) {
    w.open();
    field(w, "x1", v.x1);
    field(w, "y1", v.y1);
    field(w, "x2", v.x2);
    field(w, "y2", v.y2);
    field(w, "maxInput", v.max_input);
    w.close();
}
void put(Writer& w, const PenConfig& v) {
    w.open();
    field(w, "rotation", v.rotation);
    field(w, "crop", v.crop);
    field(w, "pressureCurve", v.pressure_curve);
    field(w, "smoothing", v.smoothing);
    field(w, "fingers", v.fingers);
    field(w, "trackpadSpeed", v.trackpad_speed);
    w.close();
}

}  // namespace

template <class T>
std::optional<T> read(std::span<const std::uint8_t> body) {
    auto root = parse(body);
    if (!root) return std::nullopt;
    T out{};
    if (!get(*root, out)) return std::nullopt;
    return out;
}

// Explicit instantiations for the seven message types, defined here, that callers may read.
template std::optional<Hello> read<Hello>(std::span<const std::uint8_t>);
template std::optional<HelloAck> read<HelloAck>(std::span<const std::uint8_t>);
template std::optional<Bye> read<Bye>(std::span<const std::uint8_t>);
template std::optional<Config> read<Config>(std::span<const std::uint8_t>);
template std::optional<Action> read<Action>(std::span<const std::uint8_t>);
template std::optional<Scroll> read<Scroll>(std::span<const std::uint8_t>);
template std::optional<Zoom> read<Zoom>(std::span<const std::uint8_t>);

// Appends to out without clearing it and writes the keys in a fixed order; absent optionals are
// left out entirely.
void write(const Hello& v, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.open();
    field(w, "protocol", v.protocol);
    field(w, "deviceName", v.device_name);
    field(w, "model", v.model);
    field(w, "formFactor", v.form_factor);
    field(w, "area", v.area);
    field(w, "caps", v.caps);
    w.close();
}

void write(const HelloAck& v, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.open();
    field(w, "protocol", v.protocol);
    field(w, "accepted", v.accepted);
    field(w, "reason", v.reason);
    field(w, "pcName", v.pc_name);
    field(w, "os", v.os);
    field(w, "udpPort", v.udp_port);
    field(w, "sessionId", v.session_id);
    w.close();
}

void write(const Bye& v, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.open();
    field(w, "reason", v.reason);
    w.close();
}

void write(const Config& v, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.open();
    field(w, "pen", v.pen);
    field(w, "area", v.area);
    w.close();
}

void write(const Action& v, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.open();
    field(w, "id", v.id);
    field(w, "state", v.state);
    w.close();
}

void write(const Scroll& v, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.open();
    field(w, "dx", v.dx);
    field(w, "dy", v.dy);
    w.close();
}

void write(const Zoom& v, std::vector<std::uint8_t>& out) {
    Writer w(out);
    w.open();
    field(w, "factor", v.factor);
    w.close();
}

}  // namespace quillory::json
