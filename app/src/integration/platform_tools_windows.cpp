// The download through WinHTTP (the system's proxy settings, its certificate
// store) and the unpacking through the system's own tar.exe.

#include "integration/platform_tools.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <stop_token>

#include <fmt/format.h>

#include "quillory/core/native_text.hpp"
#include "quillory/core/process.hpp"
#include "quillory/core/utf8.hpp"
#include "quillory/core/win32.hpp"

namespace quillory::platform_tools {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- download

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// WinHTTP's codes (12000 and up) have their texts in winhttp.dll.
Error winhttp_error(DWORD code, std::string context) {
    std::string description = win32::message_text(code, GetModuleHandleW(L"winhttp.dll"));
    if (description.empty()) description = "unknown error";
    return Error(fmt::format("{} (error {})", description, code)).context(std::move(context));
}

std::unexpected<Error> fail_winhttp(std::string context) { return std::unexpected(winhttp_error(GetLastError(), std::move(context))); }

struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

// The request's steps, run asynchronously so that a stop can end any of
// them at once: closing the request handle cancels what it waits for. Each
// step is started, then `finished` waits for its completion (or the stop).
// WinHTTP may still write into `buffer` and call back after a cancelled
// step, until the handle's last notice (HANDLE_CLOSING): only then does the
// callback let go of its share of this.
struct Steps {
    process::Handle done = win32::own(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    DWORD error = 0;  // the completed step's Windows error; 0 when it succeeded
    DWORD available = 0;  // the bytes ready to read, from the last completed query
    DWORD read = 0;       // the bytes of the last completed read
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    std::shared_ptr<Steps>* keeper = nullptr;  // the callback's share, the request's context value

    // Watches `request`; the result is the downloading thread's share.
    static Result<std::shared_ptr<Steps>> attach(HINTERNET request) {
        auto steps = std::make_shared<Steps>();
        if (!steps->done) return fail_last_error("opening the request");
        constexpr DWORD notices = WINHTTP_CALLBACK_FLAG_SENDREQUEST_COMPLETE | WINHTTP_CALLBACK_FLAG_HEADERS_AVAILABLE |
                                  WINHTTP_CALLBACK_FLAG_DATA_AVAILABLE | WINHTTP_CALLBACK_FLAG_READ_COMPLETE |
                                  WINHTTP_CALLBACK_FLAG_REQUEST_ERROR |
                                  WINHTTP_CALLBACK_FLAG_HANDLES;
        if (WinHttpSetStatusCallback(request, on_notice, notices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            return fail_winhttp("opening the request");
        }
        auto* keeper = new std::shared_ptr<Steps>(steps);
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(keeper);
        if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            const DWORD code = GetLastError();
            delete keeper;
            return std::unexpected(winhttp_error(code, "opening the request"));
        }
        steps->keeper = keeper;
        return steps;
    }

    // Waits until the step started last has completed: false when a stop
    // came first. The stop is looked at every tenth of a second rather than
    // raised by a stop token's callback: with the MinGW build a thread that
    // ended while another ran such a callback could hang in its destructor.
    bool finished(const std::stop_token& stop) const {
        for (;;) {
            if (stop.stop_requested()) return false;
            if (WaitForSingleObject(win32::native(done), 100) == WAIT_OBJECT_0) return true;
        }
    }

    static void CALLBACK on_notice(HINTERNET, DWORD_PTR context, DWORD notice, LPVOID info, DWORD length) {
        auto* keeper = reinterpret_cast<std::shared_ptr<Steps>*>(context);
        if (!keeper) return;
        Steps& steps = **keeper;
        switch (notice) {
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
                steps.error = 0;
                SetEvent(win32::native(steps.done));
                break;
            case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
                steps.error = 0;
                steps.available = *static_cast<const DWORD*>(info);
                SetEvent(win32::native(steps.done));
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                steps.error = 0;
                steps.read = length;
                SetEvent(win32::native(steps.done));
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                steps.error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
                SetEvent(win32::native(steps.done));
                break;
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                delete keeper;
                break;
            default:
                break;
        }
    }
};

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
    bool secure = true;
};

bool is_loopback(std::wstring_view host) {
    return host == L"127.0.0.1" || host == L"localhost" || host == L"[::1]" || host == L"::1";
}

Result<Target> target_of(const Release& facts) {
    std::wstring url = win32::wide(facts.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail_winhttp(fmt::format("reading the address {}", facts.url));
    Target t;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (!t.secure && !(facts.loopback_http && parts.nScheme == INTERNET_SCHEME_HTTP && is_loopback(t.host))) {
        return fail(fmt::format("only https addresses are downloaded, not {}", facts.url));
    }
    return t;
}

// ---------------------------------------------------------------- unpack

Error unpack_error(std::string why) { return Error(fmt::format("unpacking failed: {}", why)); }

// The system's tar, from its own folder: never one that PATH or the
// environment could point elsewhere.
Result<fs::path> system_tar() {
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail_last_error("finding the system folder");
    return fs::path(std::wstring(folder, n)) / L"tar.exe";
}

// The non-empty lines of a listing, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

constexpr auto tar_limit = std::chrono::minutes(2);

// tar runs in `folder` and is given names relative to it: bsdtar reads its
// arguments through a narrow main, in the ANSI code page, where a profile
// folder such as C:\Users\测试 has no spelling. The folder is the staging
// folder's parent, which is kept: a folder that is some process's working
// folder can't be removed.
Result<process::Output> run_tar(const fs::path& tar, const fs::path& folder, std::vector<std::string> args,
                                bool keep_output) {
    process::Command command{.program = tar, .args = std::move(args), .cwd = folder};
    command.out = keep_output ? process::Stdio::Pipe : process::Stdio::Null;
    command.err = process::Stdio::Pipe;
    auto output = process::run(command, tar_limit);
    if (!output) {
        return std::unexpected(std::move(output.error()).context(fmt::format("running {}", native_text::to_utf8(tar))));
    }
    if (!output->status.success()) {
        return fail(unpack_error(trimmed(utf8::replace_invalid(output->err))));
    }
    return output;
}

}  // namespace

Result<> detail::unpack(std::span<const std::uint8_t> bytes, const fs::path& into) {
    const fs::path archive = into / "platform-tools.zip";
    // The names tar is given, relative to `into`'s parent (the staging
    // folder's own name is ours, in ASCII).
    const fs::path beside = into.parent_path();
    const std::string staging = native_text::to_utf8(into.filename());
    const std::string archive_file = native_text::to_utf8(into.filename() / "platform-tools.zip");
    {
        std::error_code ec;
        fs::remove(archive, ec);
        HANDLE raw = CreateFileW(archive.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const auto file = win32::own(raw);
        if (!file) return fail_last_error(fmt::format("writing {}", native_text::to_utf8(archive)));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
            DWORD written = 0;
            if (!WriteFile(raw, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
                return fail_last_error(fmt::format("writing {}", native_text::to_utf8(archive)));
            }
            done += written;
        }
    }
    auto tar = system_tar();
    if (!tar) return std::unexpected(std::move(tar.error()));

    // Every name and type is checked before anything is written: the plain
    // listing gives the names, the long one (same order) the type of each
    // as the first letter of its mode ("-" a file, "d" a folder).
    auto names = run_tar(*tar, beside, {"-tf", archive_file}, true);
    if (!names) return std::unexpected(std::move(names.error()));
    auto long_listing = run_tar(*tar, beside, {"-tvf", archive_file}, true);
    if (!long_listing) return std::unexpected(std::move(long_listing.error()));
    const auto name_lines = lines(names->out);
    const auto long_lines = lines(long_listing->out);
    if (name_lines.size() != long_lines.size()) return fail(unpack_error("tar's two listings of the archive differ"));
    for (std::size_t i = 0; i < name_lines.size(); ++i) {
        const std::string_view name = name_lines[i];
        if (!detail::safe_relative(name)) return fail(unpack_error(fmt::format("unsafe name in the archive: {}", name)));
        if (!long_lines[i].starts_with('-') && !long_lines[i].starts_with('d')) {
            return fail(unpack_error(fmt::format("unsupported entry type in the archive: {}", name)));
        }
    }

    // tar's own checks stay on as well: no absolute names, no "..", no
    // writing through links.
    auto unpacked = run_tar(*tar, beside, {"-xf", archive_file, "-C", staging}, false);
    if (!unpacked) return std::unexpected(std::move(unpacked.error()));

    // Only files and folders: a link of any kind could lead out of the folder.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(into, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(status) || (!fs::is_regular_file(status) && !fs::is_directory(status))) {
            return fail(unpack_error(fmt::format("unsupported entry type in the archive: {}",
                                                 native_text::to_utf8(fs::relative(it->path(), into, ec)))));
        }
    }
    if (ec) return fail(unpack_error(Error::from_code(ec).joined()));
    return {};
}

Result<std::vector<std::uint8_t>> download(const Progress& progress, const Release& facts, std::stop_token stop) {
    auto target = target_of(facts);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::wstring agent = win32::wide(fmt::format("Quillory/{}", QUILLORY_VERSION));

    InternetHandle session{WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)};
    if (!session.handle) return fail_winhttp("starting WinHTTP");
    if (!WinHttpSetTimeouts(session.handle, 15000, 15000, 30000, 30000)) return fail_winhttp("setting timeouts");
    InternetHandle connection{WinHttpConnect(session.handle, target->host.c_str(), target->port, 0)};
    if (!connection.handle) return fail_winhttp("connecting");
    InternetHandle request{WinHttpOpenRequest(connection.handle, L"GET", target->path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              target->secure ? WINHTTP_FLAG_SECURE : 0)};
    if (!request.handle) return fail_winhttp("opening the request");
    // Redirects stay on https, and end after a few.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    DWORD max_redirects = 5;
    if (!WinHttpSetOption(request.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) ||
        !WinHttpSetOption(request.handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects,
                          sizeof max_redirects)) {
        return fail_winhttp("setting the redirect policy");
    }
    auto steps = Steps::attach(request.handle);
    if (!steps) return std::unexpected(std::move(steps.error()));
    Steps& step = **steps;

    if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(step.keeper))) {
        return fail_winhttp("sending the request");
    }
    if (!step.finished(stop)) return fail(detail::stopped_error());
    if (step.error) return fail(winhttp_error(step.error, "sending the request"));
    if (!WinHttpReceiveResponse(request.handle, nullptr)) return fail_winhttp("waiting for the response");
    if (!step.finished(stop)) return fail(detail::stopped_error());
    if (step.error) return fail(winhttp_error(step.error, "waiting for the response"));
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail_winhttp("reading the status");
    }
    if (status != 200) return fail(fmt::format("the server answered HTTP {}", status));

    std::vector<std::uint8_t> bytes;
    for (;;) {
        // Asks what is there before reading it: a read for more than has
        // arrived may hold the calling thread until it all comes, where no
        // stop could end it. The counts arrive with the completions.
        if (!WinHttpQueryDataAvailable(request.handle, nullptr)) return fail_winhttp("receiving");
        if (!step.finished(stop)) return fail(detail::stopped_error());
        if (step.error) return fail(winhttp_error(step.error, "receiving"));
        if (step.available == 0) return bytes;
        const DWORD wanted = std::min(step.available, static_cast<DWORD>(step.buffer.size()));
        if (!WinHttpReadData(request.handle, step.buffer.data(), wanted, nullptr)) return fail_winhttp("receiving");
        if (!step.finished(stop)) return fail(detail::stopped_error());
        if (step.error) return fail(winhttp_error(step.error, "receiving"));
        const DWORD read = step.read;
        if (read == 0) return bytes;
        // Checked before keeping the chunk, so the progress never passes the size.
        if (read > facts.size - bytes.size()) return fail("the download is larger than expected");
        bytes.insert(bytes.end(), step.buffer.begin(), step.buffer.begin() + read);
        if (progress) progress(bytes.size());
    }
}

}  // namespace quillory::platform_tools
