#include "integration/platform_tools.hpp"

#include "quillory/core/hex.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/random.hpp"
#include "quillory/protocol/crypto.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillory::platform_tools {

namespace fs = std::filesystem;

namespace {

// Each installation unpacks into a folder of a new name beside the
// destination ("platform-tools.download-" and random hexadecimal digits), so that
// nothing of anyone else's is ever in its way or removed with it.
constexpr std::string_view staging_name = "platform-tools.download";
constexpr std::string_view unpacked_name = "platform-tools";
// Inside the staging folder: where the old copy waits until the new one is in place.
constexpr std::string_view previous_name = "previous";
// Beside adb in every platform-tools archive: what marks a folder as an installation.
constexpr std::string_view properties_name = "source.properties";

Error system_error(const std::error_code& ec) { return Error::from_code(ec); }

// ---------------------------------------------------------------- verify

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex::encode(crypto::sha256(bytes)); }

// ---------------------------------------------------------------- install

constexpr auto exit_wait = std::chrono::seconds(5);

// "dir/", "dir/." and "dir//" all name "dir"; without this, the staging
// folder would land inside the destination.
fs::path without_trailing_separators(fs::path p) {
    p = p.lexically_normal();
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

bool holds_file(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(folder / name, ec));
}

bool holds_adb(const fs::path& folder) { return holds_file(folder, adb_name); }

// Whether a running program's file name is adb's (letter case aside where
// the system ignores it, as far as ASCII goes).
bool is_adb_name(const fs::path& file_name) {
    const std::string name = native_text::to_utf8(file_name);
    if (!names_fold_case) return name == adb_name;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(name, adb_name, [&](char a, char b) { return lower(a) == lower(b); });
}

// A wrong folder given to the installer must never be deleted: only a
// missing or empty folder, or an installation of the platform-tools (adb
// and the archive's "source.properties" side by side) may be replaced. A
// folder that merely holds an adb, such as ~/bin, is someone's own.
Result<> check_replaceable(const fs::path& destination) {
    std::error_code ec;
    const auto link = fs::symlink_status(destination, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(system_error(ec).context(fmt::format("reading {}", native_text::to_utf8(destination))));
    }
    if (!fs::exists(link)) return {};
    if (!fs::is_directory(fs::status(destination, ec))) {
        return fail(fmt::format("{} is not a folder; refusing to replace it", native_text::to_utf8(destination)));
    }
    const bool empty = fs::is_empty(destination, ec);
    if (ec) return fail(system_error(ec).context(fmt::format("reading {}", native_text::to_utf8(destination))));
    if (empty || (holds_adb(destination) && holds_file(destination, properties_name))) return {};
    return fail(fmt::format("{} is not empty and holds no platform-tools ({} or {} is missing); refusing to replace it",
                            native_text::to_utf8(destination), adb_name, properties_name));
}

// The destination's absolute form, once it is known to be one the installer may replace.
Result<fs::path> replaceable_target(const fs::path& destination) {
    std::error_code ec;
    const fs::path target = without_trailing_separators(fs::absolute(destination, ec));
    if (ec || !target.has_filename() || target.filename() == "..") return fail("platform-tools folder has no parent");
    if (native_text::to_utf8(target.filename()).starts_with(staging_name)) {
        return fail(fmt::format("{} is the installer's working folder; choose another folder", native_text::to_utf8(destination)));
    }
    if (auto ok = check_replaceable(target); !ok) return fail(std::move(ok.error()));
    return target;
}

// A new, empty staging folder in `parent` (created with its ancestors).
Result<fs::path> make_staging(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(system_error(ec).context(fmt::format("creating {}", native_text::to_utf8(parent))));
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::array<std::uint8_t, 6> suffix{};
        random::fill(suffix);
        const fs::path staging = parent / fmt::format("{}-{}", staging_name, hex::encode(suffix));
        // Fails or returns false when the name is taken: then another is drawn.
        if (fs::create_directory(staging, ec)) return staging;
        if (ec && ec != std::errc::file_exists) {
            return fail(system_error(ec).context(fmt::format("creating {}", native_text::to_utf8(staging))));
        }
    }
    return fail(fmt::format("creating a staging folder in {}: every name drawn was taken", native_text::to_utf8(parent)));
}

// Unpacks into `staging` and puts the new copy in place of `target`. Sets
// `keep` when `staging` holds the only copy of the old installation (the
// new one couldn't be moved into place and the old one not back).
Result<> unpack_and_place(std::span<const std::uint8_t> bytes, const fs::path& staging, const fs::path& target,
                          bool& keep) {
    std::error_code ec;
    const fs::path real_staging = fs::canonical(staging, ec);
    if (ec) return fail(system_error(ec).context(fmt::format("creating {}", native_text::to_utf8(staging))));

    if (auto ok = detail::unpack(bytes, real_staging); !ok) return fail(std::move(ok.error()));

    const fs::path unpacked = real_staging / unpacked_name;
    if (!fs::is_directory(fs::symlink_status(unpacked, ec)) || !holds_adb(unpacked)) {
        return fail(fmt::format("the archive has no {}{}{}", unpacked_name, char(fs::path::preferred_separator),
                                adb_name));
    }

    // The old copy is moved aside, not deleted, so a failed move of the new
    // one can put it back.
    const fs::path previous = real_staging / previous_name;
    bool had_previous = false;
    if (fs::exists(fs::symlink_status(target, ec))) {
        if (auto ended = end_adb_processes(target); !ended) {
            return fail(std::move(ended.error()).context(fmt::format("stopping adb in {}", native_text::to_utf8(target))));
        }
        fs::remove_all(previous, ec);  // a name the archive may have used
        fs::rename(target, previous, ec);
        if (ec) return fail(system_error(ec).context(fmt::format("replacing {}", native_text::to_utf8(target))));
        had_previous = true;
    }
    fs::rename(unpacked, target, ec);
    if (ec) {
        auto error = system_error(ec).context(fmt::format("moving platform-tools to {}", native_text::to_utf8(target)));
        if (had_previous) {
            fs::rename(previous, target, ec);
            if (ec) {
                keep = true;
                error.context(fmt::format("the old platform-tools stay in {}", native_text::to_utf8(previous)));
            }
        }
        return fail(std::move(error));
    }
    return {};
}

// Splits an archive name on both separators, so a Windows-style name is
// judged the same everywhere.
std::vector<std::string_view> components(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            out.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

namespace detail {

bool safe_relative(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    const auto parts = components(name);
    if (parts.front().find(':') != std::string_view::npos) return false;
    for (auto part : parts) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace detail

const Release& release() {
    static const Release facts{
        .url = fmt::format("https://{}/android/repository/{}", server_host, archive_name),
        .size = archive_size,
        .sha256 = std::string(archive_sha256),
        .ca_file = {},
    };
    return facts;
}

Error detail::stopped_error() {
    return Error("the download was stopped", std::make_error_code(std::errc::operation_canceled));
}

bool stopped(const Error& error) { return error.code() == std::errc::operation_canceled; }

Result<> verify(std::span<const std::uint8_t> bytes, const Release& facts) {
    if (bytes.size() != facts.size) {
        return fail(fmt::format("the download has {} bytes instead of {}", bytes.size(), facts.size));
    }
    const std::string digest = sha256_hex(bytes);
    if (digest != facts.sha256) return fail(fmt::format("the download isn't the expected file (SHA-256 {})", digest));
    return {};
}

Result<> check_destination(const fs::path& destination) {
    if (auto target = replaceable_target(destination); !target) return fail(std::move(target.error()));
    return {};
}

Result<std::size_t> end_adb_processes(const fs::path& folder) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(folder, ec);
    if (ec) return std::size_t{0};
    auto ids = process::process_ids();
    if (!ids) return fail(std::move(ids.error()));

    std::size_t ended = 0;
    for (const int pid : *ids) {
        // Held by a handle first, then looked at, so a reused id can't make
        // us end some other program.
        const auto held = process::Process::open(pid);
        if (!held) continue;
        const auto exe = held->executable();
        if (!exe || !is_adb_name(exe->filename()) || fs::canonical(exe->parent_path(), ec) != wanted || ec) continue;
        if (!held->kill() || !held->wait_for(exit_wait)) return fail(fmt::format("couldn't end adb (process {})", pid));
        ++ended;
    }
    return ended;
}

Result<fs::path> install(std::span<const std::uint8_t> bytes, const fs::path& destination) {
    const fs::path shown = without_trailing_separators(destination);
    auto checked = replaceable_target(destination);
    if (!checked) return fail(std::move(checked.error()));
    const fs::path& target = *checked;

    auto staging = make_staging(target.parent_path());
    if (!staging) return fail(std::move(staging.error()));
    bool keep = false;
    auto placed = unpack_and_place(bytes, *staging, target, keep);
    std::error_code ec;
    // What is left is the archive's and the old copy's, on success and failure alike.
    if (!keep) fs::remove_all(*staging, ec);
    if (!placed) return fail(std::move(placed.error()));
    return shown / adb_name;
}

}  // namespace quillory::platform_tools
