#pragma once
// "phones.dpapi": the paired devices, a JSON document under the data protection.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillory/core/error.hpp"
#include "quillory/engine/engine.hpp"
#include "storage/protector.hpp"

namespace quillory::store {

// One device as the document holds it (ids and keys as base64url text).
struct StoredPhone {
    std::string phone_id;
    std::string key;
    std::string name;
    std::uint64_t paired_at = 0;
};

struct StoredFile {
    std::uint32_t version = 1;
    std::vector<StoredPhone> phones;
};

// Parses the decrypted document: the object form {version, phones} or the
// positional form [version, phones], each phone as an object or as a
// four-element array. Unknown members are skipped; a repeated known member,
// a missing one, a wrong type or trailing text is an error with the reader's message.
Result<StoredFile> parse_stored_file(std::span<const std::uint8_t> document);

// The pretty-printed document as it is protected and written.
SecretBytes write_stored_file(const StoredFile& file);

// What `DeviceStore::load` reads at most: a device takes a few hundred bytes
// (its name at most a frame's 64 KiB), so no real store comes near it.
inline constexpr std::size_t max_file_size = 16 << 20;

class DeviceStore {
public:
    DeviceStore(std::filesystem::path path, std::unique_ptr<Protector> protector);

    // The devices of the file in file order; a missing file gives none.
    // Errors: "reading {path}" (also for anything but a regular file, and
    // for a file larger than `max_file_size`), "can't decrypt the paired-device list",
    // "paired-device list is corrupt", "paired-device list version {} is newer
    // than this Quillory", "bad phoneId in the paired-device list", "bad key
    // in the paired-device list". Nothing is created or overwritten.
    Result<std::vector<engine::PairedPhone>> load();

    // Writes `phones` (in that order) through a temporary file that replaces
    // the store in one step. A device seen for the first time gets `now`
    // (seconds since 1970) as its pairing time, kept for the rest of the run.
    Result<void> save(std::span<const engine::PairedPhone> phones, std::uint64_t now);

    // The steps of `load` and `save` between the file and the devices: the
    // file's protected bytes to the devices, and the devices to the bytes.
    // When the key can't read the bytes, the error names the files to delete
    // to start with no paired devices.
    Result<std::vector<engine::PairedPhone>> decode(std::span<const std::uint8_t> protected_bytes);
    Result<std::vector<std::uint8_t>> encode(std::span<const engine::PairedPhone> phones, std::uint64_t now);

    const std::filesystem::path& path() const { return path_; }
    // The file holding the store's key, where there is one.
    std::optional<std::filesystem::path> key_file() const { return protector_->key_file(); }
    // The pairing time of every device seen in this run.
    const std::map<PhoneId, std::uint64_t>& paired_at() const { return paired_at_; }

private:
    Error with_remedy(Error error) const;

    std::filesystem::path path_;
    std::unique_ptr<Protector> protector_;
    std::map<PhoneId, std::uint64_t> paired_at_;
};

// Seconds since 1970-01-01 00:00 UTC now (0 if the clock is earlier).
std::uint64_t unix_now();

}  // namespace quillory::store
