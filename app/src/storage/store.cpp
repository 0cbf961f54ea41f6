/*
 * Converts between the paired-device list and its protected file. Loading reads the file and has
 * the `Protector` unprotect it. It then parses the JSON with a callback that refuses repeated
 * known members and over-deep nesting, maps the tree into `StoredFile`, and decodes the base64url
 * ids and keys into `engine::PairedPhone`. Saving reverses this: it builds base64url text,
 * hand-writes the pretty document, protects it and replaces the file. Every intermediate copy of
 * key text is wiped along the way. `paired_at_` carries each device's pairing time from loads to
 * later saves within one run.
 */
#include "storage/store.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quillory/core/base64.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/protocol/json.hpp"
#include "storage/files.hpp"

namespace quillory::store {

namespace {

using json = nlohmann::json;

// The reader's view of a value in its messages.
std::string describe(const json& v) {
    // Strings are dumped with invalid UTF-8 replaced, so a message quoting a bad value stays
    // printable.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// One open container during parsing. The stack of frames mirrors the path from the root to the
// current position.
struct Frame {
    bool object = false;
    std::string under;  // the key this container is the value of ("" at the top, "[]" in an array)
    // The most recent key seen in an object frame. A container that starts next is that key's
    // value.
    std::string last_key;
    // The known members already met in this object, used to refuse repeats.
    std::set<std::string> seen;
    std::size_t elements = 0;  // values started so far, in an array
    std::size_t index = 0;     // this container's place in its parent array
};

bool known_file_key(const std::string& k) { return k == "version" || k == "phones"; }
bool known_phone_key(const std::string& k) { return k == "phoneId" || k == "key" || k == "name" || k == "pairedAt"; }

// A rule of ours that stops the parser (its callbacks can only throw).
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts an integer stored as unsigned, or as signed but not negative, up to `max`. For example,
// -1 gives "invalid value", 1.5 or "7" gives "invalid type", and 4294967296 with `max` UINT32_MAX
// gives "invalid value".
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view expected) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max) {
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    if (v.is_number_integer() || v.is_number_unsigned()) {
        return fail(fmt::format("invalid value: {}, expected {}", describe(v), expected));
    }
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Result<std::string> read_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(fmt::format("invalid type: {}, expected a string", describe(v)));
}

// Both the object form and the array form are first reduced to four pointers, so the type checks
// run in the same order for each: phoneId, key, name, pairedAt. Extra object members are ignored.
Result<StoredPhone> read_phone(const json& v) {
    StoredPhone phone;
    const json* members[4] = {};
    static constexpr const char* names[4] = {"phoneId", "key", "name", "pairedAt"};
    if (v.is_object()) {
        for (int i = 0; i < 4; ++i) {
            auto it = v.find(names[i]);
            if (it != v.end()) members[i] = &*it;
        }
        for (int i = 0; i < 4; ++i) {
            // Missing members are reported in that fixed order, so a phone lacking both `key` and
            // `name` reports `key`.
            if (!members[i]) return fail(fmt::format("missing field `{}`", names[i]));
        }
    } else if (v.is_array()) {
        // The array form must have exactly four elements. Too few and too many get different
        // messages.
        if (v.size() < 4) return fail(fmt::format("invalid length {}, expected struct StoredPhone with 4 elements", v.size()));
        if (v.size() > 4) return fail("trailing characters: more than 4 elements in struct StoredPhone");
        for (int i = 0; i < 4; ++i) members[i] = &v[static_cast<std::size_t>(i)];
    } else {
        return fail(fmt::format("invalid type: {}, expected struct StoredPhone", describe(v)));
    }
    auto id = read_text(*members[0]);
    if (!id) return std::unexpected(id.error());
    auto key = read_text(*members[1]);
    if (!key) return std::unexpected(key.error());
    auto name = read_text(*members[2]);
    if (!name) return std::unexpected(name.error());
    auto at = read_unsigned(*members[3], UINT64_MAX, "u64");
    if (!at) return std::unexpected(at.error());
    phone.phone_id = std::move(*id);
    phone.key = std::move(*key);
    phone.name = std::move(*name);
    phone.paired_at = *at;
    return phone;
}

// Same approach at the top level: `{version, phones}` or `[version, phones]`, with the version
// limited to u32.
Result<StoredFile> read_file(const json& root) {
    const json* version = nullptr;
    const json* phones = nullptr;
    if (root.is_object()) {
        if (auto it = root.find("version"); it != root.end()) version = &*it;
        if (auto it = root.find("phones"); it != root.end()) phones = &*it;
        if (!version) return fail("missing field `version`");
        if (!phones) return fail("missing field `phones`");
    } else if (root.is_array()) {
        if (root.size() < 2) return fail(fmt::format("invalid length {}, expected struct StoredFile with 2 elements", root.size()));
        if (root.size() > 2) return fail("trailing characters: more than 2 elements in struct StoredFile");
        version = &root[0];
        phones = &root[1];
    } else {
        return fail(fmt::format("invalid type: {}, expected struct StoredFile", describe(root)));
    }
    StoredFile file;
    auto v = read_unsigned(*version, UINT32_MAX, "u32");
    if (!v) return std::unexpected(v.error());
    file.version = static_cast<std::uint32_t>(*v);
    if (!phones->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", describe(*phones)));
    for (const auto& element : *phones) {
        auto phone = read_phone(element);
        if (!phone) return std::unexpected(phone.error());
        file.phones.push_back(std::move(*phone));
    }
    return file;
}

// Overwrites every "key" text of the parsed tree before it is released.
void wipe_keys(json& v) {
    if (v.is_object()) {
        for (auto& [k, member] : v.items()) {
            if (k == "key" && member.is_string()) {
                auto& s = member.get_ref<std::string&>();
                secure_wipe(s.data(), s.size());
            } else {
                wipe_keys(member);
            }
        }
    } else if (v.is_array()) {
        for (auto& element : v) {
            // Inside arrays every string is wiped. A positional phone holds its key as a bare
            // element with no name to find it by, so its id and name are wiped as well.
            if (element.is_string()) {
                auto& s = element.get_ref<std::string&>();
                secure_wipe(s.data(), s.size());
            } else {
                wipe_keys(element);
            }
        }
    }
}

// Strips trailing '=' padding, so padded and unpadded base64url text decode alike.
std::optional<std::vector<std::uint8_t>> decode_id(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return base64::decode_url(text);
}

}  // namespace

// Parsing and the duplicate rules happen in one pass. The tree is then read into a `StoredFile`,
// and its key text is wiped before the tree is destroyed.
Result<StoredFile> parse_stored_file(std::span<const std::uint8_t> document) {
    std::vector<Frame> frames;
    // Duplicate detection for the members we know; the DOM alone
    // would silently keep the last one.
    json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start: {
                // Bounded like the wire protocol's reader: deeper documents are
                // no store of ours, and nothing below may walk them recursively.
                if (frames.size() >= static_cast<std::size_t>(quillory::json::max_depth)) {
                    throw Refused(fmt::format("nesting deeper than {} levels", quillory::json::max_depth));
                }
                Frame f;
                f.object = event == json::parse_event_t::object_start;
                if (!frames.empty()) {
                    Frame& parent = frames.back();
                    f.under = parent.object ? parent.last_key : "[]";
                    // Counts earlier elements, including plain values through the value event. For
                    // example, the phones array as the second element of a root array gets index
                    // 1.
                    if (!parent.object) f.index = parent.elements++;
                }
                frames.push_back(std::move(f));
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case json::parse_event_t::key: {
                // Key events occur only inside objects, so there is always a frame here.
                Frame& f = frames.back();
                const std::string name = parsed.get<std::string>();
                const bool file_level = frames.size() == 1;
                // The phones array is the member "phones", or the second value of the positional form.
                const bool phones_array = frames.size() == 3 && !frames[1].object &&
                                          (frames[0].object ? frames[1].under == "phones" : frames[1].index == 1);
                const bool phone_level = phones_array && frames[2].object;
                // Only known members at the file level or the phone level are checked. Unknown
                // keys, and keys at other depths, may repeat, and the tree then keeps the last
                // one.
                if ((file_level && known_file_key(name)) || (phone_level && known_phone_key(name))) {
                    if (!f.seen.insert(name).second) throw Refused(fmt::format("duplicate field `{}`", name));
                }
                f.last_key = name;
                break;
            }
            case json::parse_event_t::value:
                // Containers report no value event, so this counts the plain values of an array.
                if (!frames.empty() && !frames.back().object) ++frames.back().elements;
                break;
            default:
                break;
        }
        return true;
    };
    json root;
    try {
        // `allow_exceptions` is true and `ignore_comments` is false, so comments and trailing text
        // raise `json::exception`. A `Refused` thrown by the callback also propagates out of
        // `parse`.
        root = json::parse(document.begin(), document.end(), track, true, false);
    } catch (const Refused& e) {
        return fail(e.what());
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    auto file = read_file(root);
    // Runs after `read_file` has copied the texts out, and whether or not it succeeded.
    wipe_keys(root);
    return file;
}

SecretBytes write_stored_file(const StoredFile& file) {
    auto quoted = [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
    // Starts at 64 for the outer text. Each phone adds 160 for its fixed text and number, plus its
    // id, key and name lengths. The name is counted in its escaped form, since that is what is
    // appended.
    std::size_t estimate = 64;
    for (const auto& p : file.phones) estimate += 160 + quoted(p.name).size() + p.phone_id.size() + p.key.size();
    // Reserved up front so the text holding the keys is never reallocated (and copied) while it grows.
    std::string out;
    out.reserve(estimate);
    out += fmt::format("{{\n  \"version\": {},\n  \"phones\": ", file.version);
    if (file.phones.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < file.phones.size(); ++i) {
            const auto& p = file.phones[i];
            out += "    {\n      \"phoneId\": \"";
            // Appended without escaping. In `encode` these are base64url text, whose characters
            // never need escaping in JSON.
            out += p.phone_id;
            out += "\",\n      \"key\": \"";
            out += p.key;
            out += "\",\n      \"name\": ";
            // The name is the only value that goes through JSON escaping.
            out += quoted(p.name);
            out += ",\n      \"pairedAt\": ";
            out += fmt::format("{}", p.paired_at);
            // A comma after every phone except the last.
            out += i + 1 < file.phones.size() ? "\n    },\n" : "\n    }\n";
        }
        out += "  ]";
    }
    out += "\n}";
    // Copied into `SecretBytes`, then the string's buffer is overwritten.
    SecretBytes bytes(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    secure_wipe(out.data(), out.size());
    return bytes;
}

DeviceStore::DeviceStore(std::filesystem::path path, std::unique_ptr<Protector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

Result<std::vector<engine::PairedPhone>> DeviceStore::load() {
    auto bytes = files::read_regular_file(path_, {.max_size = max_file_size, .what = "a paired-device list"});
    if (!bytes) return std::unexpected(bytes.error());
    // A missing file gives an empty list, and nothing is created.
    if (!*bytes) return std::vector<engine::PairedPhone>{};
    return decode(**bytes);
}

// For Missing or Mismatch, only the store file is named. For Invalid, the key file is named too
// when the protector has one. Any other error is returned as it is.
Error DeviceStore::with_remedy(Error error) const {
    std::string files;
    if (error.code() == KeyFault::Missing || error.code() == KeyFault::Mismatch) {
        files = native_text::to_utf8(path_);
    } else if (const auto key = protector_->key_file(); error.code() == KeyFault::Invalid && key) {
        files = fmt::format("{} and {}", native_text::to_utf8(path_), native_text::to_utf8(*key));
    } else {
        return error;
    }
    // The remedy goes with the cause it answers.
    const auto& chain = error.chain();
    // `chain.back()` is the innermost cause, and the remedy is attached to it. The outer messages
    // are then re-added from the innermost outward, rebuilding the same chain with the code kept.
    Error with(fmt::format("{}; to start with no paired devices, delete {}", chain.back(), files), error.code());
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) with.context(*it);
    return with;
}

Result<std::vector<engine::PairedPhone>> DeviceStore::decode(std::span<const std::uint8_t> protected_bytes) {
    auto document = protector_->unprotect(protected_bytes);
    if (!document) return fail(with_remedy(std::move(document.error())).context("can't decrypt the paired-device list"));
    auto file = parse_stored_file(document->span());
    // Wiped right after parsing, because the plain document holds every key as text.
    document->wipe();
    if (!file) return fail(std::move(file.error()).context("paired-device list is corrupt"));
    if (file->version != 1) return fail(fmt::format("paired-device list version {} is newer than this Quillory", file->version));

    std::vector<engine::PairedPhone> phones;
    // Holds the first bad entry's error. The loop stops, but the wipe of all stored key texts
    // below still runs before the error is returned.
    Result<std::vector<engine::PairedPhone>> result = std::vector<engine::PairedPhone>{};
    for (auto& stored : file->phones) {
        auto id = decode_id(stored.phone_id);
        // A valid id decodes to 16 bytes (22 unpadded characters) and a valid key to 32 (43
        // characters).
        if (!id || id->size() != 16) {
            result = fail("bad phoneId in the paired-device list");
            break;
        }
        auto key = decode_id(stored.key);
        if (!key || key->size() != 32) {
            if (key) secure_wipe(key->data(), key->size());
            result = fail("bad key in the paired-device list");
            break;
        }
        engine::PairedPhone phone;
        phone.name = stored.name;
        std::copy(id->begin(), id->end(), phone.id.begin());
        phone.key = Secret<32>::from(*key);
        secure_wipe(key->data(), key->size());
        // Remembers the stored pairing time so a later `encode` of the same device keeps it, not
        // the save time.
        paired_at_[phone.id] = stored.paired_at;
        phones.push_back(std::move(phone));
    }
    for (auto& stored : file->phones) secure_wipe(stored.key.data(), stored.key.size());
    if (!result) return result;
    return phones;
}

Result<std::vector<std::uint8_t>> DeviceStore::encode(std::span<const engine::PairedPhone> phones, std::uint64_t now) {
    StoredFile file;
    for (const auto& phone : phones) {
        // `try_emplace` never overwrites. A device loaded with `pairedAt` 500 and saved with `now`
        // 900 keeps 500, and a device not yet seen gets 900.
        auto [it, inserted] = paired_at_.try_emplace(phone.id, now);
        file.phones.push_back(StoredPhone{
            .phone_id = base64::encode_url(phone.id),
            .key = base64::encode_url(phone.key.span()),
            .name = phone.name,
            .paired_at = it->second,
        });
    }
    SecretBytes document = write_stored_file(file);
    // The base64 key texts in `file` are wiped once the document holds its own copy.
    for (auto& stored : file.phones) secure_wipe(stored.key.data(), stored.key.size());
    auto sealed = protector_->protect(document.span());
    document.wipe();
    return sealed;
}

Result<void> DeviceStore::save(std::span<const engine::PairedPhone> phones, std::uint64_t now) {
    auto sealed = encode(phones, now);
    if (!sealed) return std::unexpected(sealed.error());
    // Checked after encoding, so a new device's pairing time is recorded in `paired_at_` even when
    // this check fails.
    if (path_.parent_path().empty()) return fail("key store path has no directory");
    return files::replace_file(path_, std::span<const std::uint8_t>(*sealed));
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Clamped so a clock before the epoch gives 0 instead of wrapping.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace quillory::store
