#include "integration/platform_tools.hpp"

#include "quillory/core/hex.hpp"
#include "quillory/protocol/crypto.hpp"

#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillory::platform_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view staging_name = "platform-tools.download";
constexpr std::string_view unpacked_name = "platform-tools";
// Inside the staging folder: where the old copy waits until the new one is in place.
constexpr std::string_view previous_name = "previous";
// Beside adb in every platform-tools archive: what marks a folder as an installation.
constexpr std::string_view properties_name = "source.properties";

Error system_error(const std::error_code& ec) { return Error::from_code(ec); }

// ---------------------------------------------------------------- download

struct Transfer {
    CURL* curl = nullptr;
    const Release* facts = nullptr;
    const Progress* progress = nullptr;
    std::vector<std::uint8_t> bytes;
    long status = 0;
    bool too_large = false;
    bool callback_failed = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    // The body of any answer but 200 is not the archive: stop at once.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 200) return CURL_WRITEFUNC_ERROR;
    if (len > t.facts->size - t.bytes.size()) {
        t.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Nothing may unwind through libcurl's C frames.
    try {
        t.bytes.insert(t.bytes.end(), data, data + len);
        if (*t.progress) (*t.progress)(t.bytes.size());
    } catch (...) {
        t.callback_failed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// The step a failed transfer stopped in, named as the user would see it.
std::string_view failed_step(CURLcode rc, bool response_started) {
    if (response_started) return "receiving";
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return "connecting";
    case CURLE_SEND_ERROR:
        return "sending the request";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
        return "following a redirect";
    default:
        return "waiting for the response";
    }
}

Error curl_error(CURLcode rc, const char* detail) {
    const std::string_view d = detail ? detail : "";
    return Error(fmt::format("{} (curl error {})", d.empty() ? curl_easy_strerror(rc) : d, static_cast<int>(rc)));
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// ---------------------------------------------------------------- verify

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex::encode(crypto::sha256(bytes)); }

// ---------------------------------------------------------------- unpack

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

// A name that stays below the folder it is unpacked into: relative, no
// drive, no "..".
bool safe_relative(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    const auto parts = components(name);
    if (parts.front().find(':') != std::string_view::npos) return false;
    for (auto part : parts) {
        if (part == "..") return false;
    }
    return true;
}

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The extractor takes native names: bytes here, UTF-16 on Windows; the
// overload follows the path type.
[[maybe_unused]] void set_native_pathname(archive_entry* e, const std::string& p) { archive_entry_copy_pathname(e, p.c_str()); }
[[maybe_unused]] void set_native_pathname(archive_entry* e, const std::wstring& p) { archive_entry_copy_pathname_w(e, p.c_str()); }
[[maybe_unused]] void set_native_hardlink(archive_entry* e, const std::string& p) { archive_entry_copy_hardlink(e, p.c_str()); }
[[maybe_unused]] void set_native_hardlink(archive_entry* e, const std::wstring& p) { archive_entry_copy_hardlink_w(e, p.c_str()); }

Error unpack_error(std::string why) { return Error(fmt::format("unpacking failed: {}", why)); }

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

// Unpacks the zip in memory into `into`, which must be a canonical path
// (no symbolic link above it, so the extractor's link check can run on
// absolute names). Every entry's name and link target is checked here
// first; the extractor's own checks stay on as a second line.
Result<> unpack(std::span<const std::uint8_t> bytes, const fs::path& into) {
    ReadArchive in(archive_read_new(), &archive_read_free);
    WriteArchive out(archive_write_disk_new(), &archive_write_free);
    if (!in || !out) return fail(unpack_error("out of memory"));
    archive_read_support_format_zip(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail(unpack_error(archive_text(in.get())));
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(unpack_error(archive_text(in.get())));

        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        if (!safe_relative(name)) return fail(unpack_error(fmt::format("unsafe name in the archive: {}", name)));
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            break;
        case AE_IFLNK: {
            // A link may only point down from where it lies, so that no
            // chain of links reaches above the staging folder.
            const char* target = archive_entry_symlink(entry);
            const std::string_view t = target ? target : "";
            if (!safe_relative(t)) {
                return fail(unpack_error(fmt::format("link leaving the folder in the archive: {} -> {}", name, t)));
            }
            break;
        }
        default:
            return fail(unpack_error(fmt::format("unsupported entry type in the archive: {}", name)));
        }
        if (const char* link = archive_entry_hardlink(entry)) {
            if (!safe_relative(link)) {
                return fail(unpack_error(fmt::format("link leaving the folder in the archive: {} -> {}", name, link)));
            }
            set_native_hardlink(entry, (into / fs::path(link)).native());
        }
        // Keep the execute bits; drop set-id bits and write access for others.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        set_native_pathname(entry, (into / fs::path(name)).native());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(unpack_error(archive_text(out.get())));
        // Sizes may be missing from a streamed zip's headers: copy until the end.
        if (archive_entry_filetype(entry) == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rb == ARCHIVE_EOF) break;
                if (rb < ARCHIVE_WARN) return fail(unpack_error(archive_text(in.get())));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
                    return fail(unpack_error(archive_text(out.get())));
                }
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return fail(unpack_error(archive_text(out.get())));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(unpack_error(archive_text(out.get())));
    return {};
}

// ---------------------------------------------------------------- install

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

// A wrong folder given to the installer must never be deleted: only a
// missing or empty folder, or an installation of the platform-tools (adb
// and the archive's "source.properties" side by side) may be replaced. A
// folder that merely holds an adb, such as ~/bin, is someone's own.
Result<> check_replaceable(const fs::path& destination) {
    std::error_code ec;
    const auto link = fs::symlink_status(destination, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(system_error(ec).context(fmt::format("reading {}", destination.string())));
    }
    if (!fs::exists(link)) return {};
    if (!fs::is_directory(fs::status(destination, ec))) {
        return fail(fmt::format("{} is not a folder; refusing to replace it", destination.string()));
    }
    const bool empty = fs::is_empty(destination, ec);
    if (ec) return fail(system_error(ec).context(fmt::format("reading {}", destination.string())));
    if (empty || (holds_adb(destination) && holds_file(destination, properties_name))) return {};
    return fail(fmt::format("{} is not empty and holds no platform-tools ({} or {} is missing); refusing to replace it",
                            destination.string(), adb_name, properties_name));
}

// The destination's absolute form, once it is known to be one the installer may replace.
Result<fs::path> replaceable_target(const fs::path& destination) {
    std::error_code ec;
    const fs::path target = without_trailing_separators(fs::absolute(destination, ec));
    if (ec || !target.has_filename() || target.filename() == "..") return fail("platform-tools folder has no parent");
    if (target.filename() == staging_name) {
        return fail(fmt::format("{} is the installer's working folder; choose another folder", destination.string()));
    }
    if (auto ok = check_replaceable(target); !ok) return fail(std::move(ok.error()));
    return target;
}

}  // namespace

const Release& release() {
    static const Release facts{
        .url = fmt::format("https://{}/android/repository/{}", server_host, archive_name),
        .size = archive_size,
        .sha256 = std::string(archive_sha256),
        .ca_file = {},
    };
    return facts;
}

Result<std::vector<std::uint8_t>> download(const Progress& progress, const Release& facts) {
    static std::once_flag global_init;
    static CURLcode init_rc = CURLE_OK;
    std::call_once(global_init, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_rc != CURLE_OK) return fail(curl_error(init_rc, nullptr).context("starting libcurl"));

    CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return fail(Error("out of memory").context("starting libcurl"));
    CURL* curl = handle.get();
    Transfer t;
    t.curl = curl;
    t.facts = &facts;
    t.progress = &progress;
    char detail[CURL_ERROR_SIZE] = {};

    // Resolve and connect (15 s each) share one limit; a stalled send or
    // receive ends after 30 s without a byte.
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    if (rc != CURLE_OK) return fail(curl_error(rc, nullptr).context("setting timeouts"));

    const std::string ca_file = facts.ca_file.string();
    const std::string agent = fmt::format("Quillory/{}", QUILLORY_VERSION);
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_ERRORBUFFER, detail);
    set(CURLOPT_URL, facts.url.c_str());
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_BUFFERSIZE, 65536L);
    set(CURLOPT_WRITEFUNCTION, &on_data);
    set(CURLOPT_WRITEDATA, &t);
    if (!ca_file.empty()) {
        // Only the given certificates, not the system's as well.
        set(CURLOPT_CAINFO, ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (rc != CURLE_OK) return fail(curl_error(rc, detail).context("opening the request"));

    rc = curl_easy_perform(curl);
    if (t.too_large) return fail("the download is larger than expected");
    if (t.status != 0 && t.status != 200) return fail(fmt::format("the server answered HTTP {}", t.status));
    if (t.callback_failed) return fail(Error("the progress report failed").context("receiving"));
    if (rc != CURLE_OK) return fail(curl_error(rc, detail).context(std::string(failed_step(rc, t.status != 0))));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return fail(fmt::format("the server answered HTTP {}", status));
    return std::move(t.bytes);
}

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

Result<fs::path> install(std::span<const std::uint8_t> bytes, const fs::path& destination) {
    std::error_code ec;
    const fs::path shown = without_trailing_separators(destination);
    auto checked = replaceable_target(destination);
    if (!checked) return fail(std::move(checked.error()));
    const fs::path& target = *checked;

    const fs::path staging = target.parent_path() / staging_name;
    if (fs::exists(fs::symlink_status(staging, ec))) {
        fs::remove_all(staging, ec);
        if (ec) return fail(system_error(ec).context(fmt::format("removing {}", staging.string())));
    }
    fs::create_directories(staging, ec);
    if (ec) return fail(system_error(ec).context(fmt::format("creating {}", staging.string())));
    const fs::path real_staging = fs::canonical(staging, ec);
    if (ec) return fail(system_error(ec).context(fmt::format("creating {}", staging.string())));

    if (auto ok = unpack(bytes, real_staging); !ok) return fail(std::move(ok.error()));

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
            return fail(std::move(ended.error()).context(fmt::format("stopping adb in {}", target.string())));
        }
        fs::remove_all(previous, ec);  // a name the archive may have used
        fs::rename(target, previous, ec);
        if (ec) return fail(system_error(ec).context(fmt::format("replacing {}", target.string())));
        had_previous = true;
    }
    fs::rename(unpacked, target, ec);
    if (ec) {
        auto error = system_error(ec).context(fmt::format("moving platform-tools to {}", target.string()));
        if (had_previous) fs::rename(previous, target, ec);
        return fail(std::move(error));
    }
    fs::remove_all(staging, ec);  // only the archive's leftovers and the old copy
    return shown / adb_name;
}

}  // namespace quillory::platform_tools
