// The download through WinHTTP (the system's proxy settings, its certificate
// store) and the unpacking through the system's own tar.exe.

#include "integration/platform_tools.hpp"

#include <windows.h>
#include <winhttp.h>

#include <cctype>
#include <chrono>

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

Result<std::vector<std::uint8_t>> download(const Progress& progress, const Release& facts) {
    auto target = target_of(facts);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::wstring agent = win32::wide(fmt::format("Quillory/{}", QUILLORY_VERSION));

    InternetHandle session{WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0)};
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
    if (!WinHttpSendRequest(request.handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        return fail_winhttp("sending the request");
    }
    if (!WinHttpReceiveResponse(request.handle, nullptr)) return fail_winhttp("waiting for the response");
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail_winhttp("reading the status");
    }
    if (status != 200) return fail(fmt::format("the server answered HTTP {}", status));

    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
            return fail_winhttp("receiving");
        }
        if (read == 0) return bytes;
        // Checked before keeping the chunk, so the progress never passes the size.
        if (read > facts.size - bytes.size()) return fail("the download is larger than expected");
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + read);
        if (progress) progress(bytes.size());
    }
}

}  // namespace quillory::platform_tools
