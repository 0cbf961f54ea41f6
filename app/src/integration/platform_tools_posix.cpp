// The download through libcurl and the unpacking through libarchive in-process.
#include "integration/platform_tools.hpp"

#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fmt/format.h>

namespace quillory::platform_tools {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- download

struct Transfer {
    // The easy handle, kept here so on_data can ask libcurl for the response code of the answer
    // whose body is arriving.
    CURL* curl = nullptr;
    // Not owned: points at the caller's facts, whose size caps how many bytes are kept.
    const Release* facts = nullptr;
    const Progress* progress = nullptr;
    std::vector<std::uint8_t> bytes;
    // The response code seen by the last on_data call; it stays 0 when no body byte arrived, which
    // download reads as "the response never started".
    long status = 0;
    // Set when a chunk would carry the total past facts->size. download reports this instead of
    // the write error that libcurl returns.
    bool too_large = false;
    // Set when storing a chunk or the progress callback threw.
    bool callback_failed = false;
};

// The write callback. Any return value other than `len` (here CURL_WRITEFUNC_ERROR) makes libcurl
// abort the transfer with a write error. The flags set first let download name the real cause.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    // The body of any answer but 200 is not the archive: stop at once.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (t.status != 200) return CURL_WRITEFUNC_ERROR;
    // This cannot underflow, because no chunk is stored unless it fits. Example: with size 100 and
    // 90 bytes held, a 16-byte chunk is refused, while a 10-byte chunk is kept and brings the
    // total to exactly 100.
    if (len > t.facts->size - t.bytes.size()) {
        t.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // Nothing may unwind through libcurl's C frames.
    try {
        t.bytes.insert(t.bytes.end(), data, data + len);
        // The progress callback receives the running total only after the chunk is stored, so it
        // never exceeds facts->size.
        if (*t.progress) (*t.progress)(t.bytes.size());
    } catch (...) {
        t.callback_failed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// The step a failed transfer stopped in, named as the user would see it.
std::string_view failed_step(CURLcode rc, bool response_started) {
    // Once a status has been seen, any failure happened while the body was arriving, whatever the
    // code.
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
        // Everything else, timeouts included, is counted as waiting for the server.
        return "waiting for the response";
    }
}

// Uses libcurl's error-buffer text when it has any, and otherwise the generic text for the code.
// The numeric code is always appended.
Error curl_error(CURLcode rc, const char* detail) {
    const std::string_view d = detail ? detail : "";
    return Error(fmt::format("{} (curl error {})", d.empty() ? curl_easy_strerror(rc) : d, static_cast<int>(rc)));
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// How a transfer run by `perform` ended.
struct Performed {
    CURLcode rc = CURLE_OK;
    bool stopped = false;
};

// Runs the transfer to its end. A stop request wakes the wait for the
// network at once (curl_multi_wakeup may be called from any thread) and
// ends the transfer there.
Result<Performed> perform(CURL* curl, const std::stop_token& stop) {
    // The multi interface is used instead of curl_easy_perform so that a wait on the network can
    // be interrupted from another thread.
    MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
    if (!multi) return fail(Error("out of memory").context("starting libcurl"));
    if (const CURLMcode mc = curl_multi_add_handle(multi.get(), curl); mc != CURLM_OK) {
        return fail(Error(curl_multi_strerror(mc)).context("starting libcurl"));
    }
    Performed performed;
    CURLMcode mc = CURLM_OK;
    {
        // If a stop was already requested, the callback runs at once. The block deregisters it
        // before the handle is removed below.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        int running = 1;
        while (running > 0 && mc == CURLM_OK) {
            // A wakeup makes curl_multi_poll return early, so a stop is noticed here within one
            // round.
            if (stop.stop_requested()) {
                performed.stopped = true;
                break;
            }
            mc = curl_multi_perform(multi.get(), &running);
            // Waits up to 1000 ms for network activity or a wakeup before the next perform.
            if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
    }
    // The easy handle's result is read only when the transfer ran to its end. After a stop, or a
    // multi failure, performed.rc stays CURLE_OK.
    if (!performed.stopped && mc == CURLM_OK) {
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            // With a single easy handle, at most one DONE message can arrive.
            if (message->msg == CURLMSG_DONE) performed.rc = message->data.result;
        }
    }
    // Detached on every path before the multi handle is cleaned up on return, so download's easy
    // handle outlives no multi handle it still belongs to.
    curl_multi_remove_handle(multi.get(), curl);
    if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)).context("receiving"));
    return performed;
}

// ---------------------------------------------------------------- unpack

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The extractor takes native names: bytes here, UTF-16 on Windows; the
// overload follows the path type.
[[maybe_unused]] void set_native_pathname(archive_entry* e, const std::string& p) { archive_entry_copy_pathname(e, p.c_str()); }
// These wstring overloads are only chosen where fs::path::native() is wide, hence
// [[maybe_unused]].
[[maybe_unused]] void set_native_pathname(archive_entry* e, const std::wstring& p) { archive_entry_copy_pathname_w(e, p.c_str()); }
[[maybe_unused]] void set_native_hardlink(archive_entry* e, const std::string& p) { archive_entry_copy_hardlink(e, p.c_str()); }
[[maybe_unused]] void set_native_hardlink(archive_entry* e, const std::wstring& p) { archive_entry_copy_hardlink_w(e, p.c_str()); }

Error unpack_error(std::string why) { return Error(fmt::format("unpacking failed: {}", why)); }

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

}  // namespace

// The extractor's link check runs on absolute names, hence the canonical
// folder; its own checks stay on as a second line behind ours.
Result<> detail::unpack(std::span<const std::uint8_t> bytes, const fs::path& into) {
    // Both archive objects are freed on every return path by their deleters.
    ReadArchive in(archive_read_new(), &archive_read_free);
    WriteArchive out(archive_write_disk_new(), &archive_write_free);
    if (!in || !out) return fail(unpack_error("out of memory"));
    archive_read_support_format_zip(in.get());
    // NO_OVERWRITE makes an entry fail when its file already exists. The SECURE flags are
    // libarchive's own refusal of ".." and of writing through symlinks.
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
        // ARCHIVE_WARN is let through; only worse results stop the unpacking.
        if (r < ARCHIVE_WARN) return fail(unpack_error(archive_text(in.get())));

        const char* raw_name = archive_entry_pathname(entry);
        // A missing name becomes empty, which safe_relative rejects.
        const std::string name = raw_name ? raw_name : "";
        if (!detail::safe_relative(name)) return fail(unpack_error(fmt::format("unsafe name in the archive: {}", name)));
        // Only files, folders and symlinks are accepted; any other type, such as a device or a
        // pipe, fails the whole unpacking.
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            break;
        case AE_IFLNK: {
            // A link may only point down from where it lies, so that no
            // chain of links reaches above the staging folder.
            const char* target = archive_entry_symlink(entry);
            // A missing target becomes empty and is refused. "lib/x" passes, while "../x" and "/x"
            // fail.
            const std::string_view t = target ? target : "";
            if (!detail::safe_relative(t)) {
                return fail(unpack_error(fmt::format("link leaving the folder in the archive: {} -> {}", name, t)));
            }
            break;
        }
        default:
            return fail(unpack_error(fmt::format("unsupported entry type in the archive: {}", name)));
        }
        if (const char* link = archive_entry_hardlink(entry)) {
            if (!detail::safe_relative(link)) {
                return fail(unpack_error(fmt::format("link leaving the folder in the archive: {} -> {}", name, link)));
            }
            // The hard-link target is rewritten beneath `into`, the same way as the entry's own
            // name, so it is not resolved against the working directory.
            set_native_hardlink(entry, (into / fs::path(link)).native());
        }
        // Keep the execute bits; drop set-id bits and write access for others.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        // The name is made absolute beneath the canonical `into`, so the extractor's link check
        // sees real paths.
        set_native_pathname(entry, (into / fs::path(name)).native());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) return fail(unpack_error(archive_text(out.get())));
        // Sizes may be missing from a streamed zip's headers: copy until the end.
        if (archive_entry_filetype(entry) == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                // The offset is passed through to the write so that gaps in the data land in the
                // right places.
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
    // Closing finishes any work the writer deferred and reports its errors; an unpack that skips
    // it cannot be counted as complete.
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return fail(unpack_error(archive_text(out.get())));
    return {};
}


Result<std::vector<std::uint8_t>> download(const Progress& progress, const Release& facts, std::stop_token stop) {
    // curl_global_init must run once per process and is not thread-safe. Its result is kept so
    // that every later call fails the same way.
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
    // libcurl fills this buffer on failure. It must live until the transfer ends, which it does
    // because perform runs within this function.
    char detail[CURL_ERROR_SIZE] = {};

    // Resolve and connect (15 s each) share one limit; a stalled send or
    // receive ends after 30 s without a byte.
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    if (rc != CURLE_OK) return fail(curl_error(rc, nullptr).context("setting timeouts"));

    const std::string ca_file = facts.ca_file.string();
    const std::string agent = fmt::format("Quillory/{}", QUILLORY_VERSION);
    // After the first failing option, the remaining calls are skipped and rc keeps that first
    // code.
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

    auto performed = perform(curl, stop);
    if (!performed) return fail(std::move(performed.error()));
    if (performed->stopped) return fail(detail::stopped_error());
    rc = performed->rc;
    // Checked before rc, because on_data's error return turns rc into a generic write error; the
    // flags hold the actual reason.
    if (t.too_large) return fail("the download is larger than expected");
    // A status of 0 means on_data never ran, so there is no status from it to report.
    if (t.status != 0 && t.status != 200) return fail(fmt::format("the server answered HTTP {}", t.status));
    if (t.callback_failed) return fail(Error("the progress report failed").context("receiving"));
    // Example: a resolve failure before any body arrives reads as "connecting", while the same
    // code after body bytes reads as "receiving".
    if (rc != CURLE_OK) return fail(curl_error(rc, detail).context(std::string(failed_step(rc, t.status != 0))));
    // A response without a body never calls on_data, so its code is read from the handle here. A
    // 404 with an empty body, for example, is caught here.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return fail(fmt::format("the server answered HTTP {}", status));
    // The total may be less than facts.size; verify is what checks the size exactly.
    return std::move(t.bytes);
}


}  // namespace quillory::platform_tools
