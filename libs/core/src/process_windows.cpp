// Children through CreateProcessW: only the three standard handles are
// inherited (an explicit handle list, whatever else is inheritable, such as
// sockets, which Windows creates inheritable), no console window, the
// command line quoted by the rules the C runtime and CommandLineToArgvW
// undo, outputs through overlapped named pipes (anonymous pipes can't be
// read overlapped, so neither the completion port nor a waited-for read could
// serve them), and a job object that ends our children when we end.
// The process table through Toolhelp32.
#include "quillory/core/process.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include "quillory/core/win32.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace quillory::process {

void Handle::reset(Native native) {
    if (native_ != invalid) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = native;
}

namespace {

using win32::native;
using win32::own;
using win32::wide;

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it is empty or holds white space or a quote; backslashes count only
// before a quote, where they are doubled.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');  // the closing quote follows
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

std::wstring command_line(const Command& command) {
    // The program's own name is read up to the next quote, without escapes,
    // and a path holds no quote.
    std::wstring line = L"\"" + command.program.wstring() + L"\"";
    for (const auto& arg : command.args) {
        line += L' ';
        append_argument(line, wide(arg));
    }
    return line;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The text before an entry's "=". Entries such as "=C:=C:\x" (a drive's
// folder) start with "=", which belongs to their name.
std::wstring_view name_of(std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); }

// Ours, with the command's variables set on top; a block of
// "NAME=value\0" entries ending in an empty one, sorted by name without
// regard to case, as CreateProcessW requires.
std::wstring environment_block(const Command& command) {
    std::vector<std::wstring> entries;
    for (const auto& [name, value] : command.env) entries.push_back(wide(name) + L"=" + wide(value));
    const std::size_t overrides = entries.size();
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = env; *entry; entry += wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            const auto name = name_of(text);
            const auto overridden = std::ranges::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(overrides),
                                                        [&](const std::wstring& o) { return same_name(name_of(o), name); });
            if (!overridden) entries.emplace_back(text);
        }
        FreeEnvironmentStringsW(env);
    }
    std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
        const auto x = name_of(a);
        const auto y = name_of(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
               CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

Result<Handle> open_null(DWORD access) {
    auto sa = inheritable();
    Handle h = own(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (!h) return fail(last_os_error());
    return h;
}

// A pipe whose read end is ours (overlapped, not inheritable) and whose
// write end goes to the child. A named pipe, since only those can be read
// overlapped; the first-instance flag makes a name taken by anyone else an
// error rather than a pipe of theirs.
Result<std::pair<Handle, Handle>> output_pipe() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = fmt::format(L"\\\\.\\pipe\\quillory-{}-{}-{}", GetCurrentProcessId(), serial++, GetTickCount64());
    Handle ours = own(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                       64 * 1024, 0, nullptr));
    if (!ours) return fail(last_os_error());
    auto sa = inheritable();
    Handle theirs = own(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!theirs) return fail(last_os_error());
    return std::pair{std::move(ours), std::move(theirs)};
}

// The child's end of one output stream; `parent` gets the read end of a pipe.
Result<Handle> wire_output(Stdio how, DWORD standard, Handle& parent) {
    switch (how) {
        case Stdio::Null:
            return open_null(GENERIC_WRITE);
        case Stdio::Inherit: {
            HANDLE ours = GetStdHandle(standard);
            HANDLE copy = nullptr;
            // A process without that stream gives the child the null device.
            if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
                !DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
                return open_null(GENERIC_WRITE);
            }
            return own(copy);
        }
        case Stdio::Pipe: {
            auto pipe = output_pipe();
            if (!pipe) return fail(std::move(pipe.error()));
            parent = std::move(pipe->first);
            return std::move(pipe->second);
        }
    }
    return fail("unknown output kind");
}

// Every child joins it; when our last handle to it closes, which happens
// when we end however we end, the system ends its processes. Children of
// our children are not held (silent breakaway): the adb server that adb
// starts outlives us as it does elsewhere.
HANDLE children_job() {
    static const HANDLE job = [] {
        HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (j == nullptr) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
        SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return j;
    }();
    return job;
}

class AttributeList {
public:
    explicit AttributeList(std::span<HANDLE> inherited) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
              UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                        inherited.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~AttributeList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ok_ = false;
};

}  // namespace

Result<Child> Child::spawn(const Command& command) {
    Child child;
    auto input = open_null(GENERIC_READ);
    if (!input) return fail(std::move(input.error()).context("preparing the child's input"));
    auto output = wire_output(command.out, STD_OUTPUT_HANDLE, child.stdout_);
    if (!output) return fail(std::move(output.error()).context("preparing the child's output"));
    auto error = wire_output(command.err, STD_ERROR_HANDLE, child.stderr_);
    if (!error) return fail(std::move(error.error()).context("preparing the child's output"));

    std::array<HANDLE, 3> inherited{native(*input), native(*output), native(*error)};
    AttributeList attributes(inherited);
    if (!attributes.ok()) return fail(last_os_error().context("preparing the child"));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes.get();

    const std::wstring program = command.program.wstring();
    std::wstring line = command_line(command);
    std::wstring environment = environment_block(command);
    const std::wstring folder = command.cwd ? command.cwd->wstring() : std::wstring();
    PROCESS_INFORMATION started{};
    // Suspended until it is in the job, so not even its first instructions
    // run outside it.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    const auto create = [&] {
        return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                              folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started);
    };
    // A start that fails with the system's "internal error" (seen now and
    // then under load with Wine; nothing was created) gets one more try.
    if (!create() && (GetLastError() != ERROR_INTERNAL_ERROR || !create())) return fail(last_os_error());
    if (HANDLE job = children_job()) AssignProcessToJobObject(job, started.hProcess);
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    child.pid_ = static_cast<int>(started.dwProcessId);
    child.process_ = own(started.hProcess);
    return child;
}

Result<Handle> Child::exit_handle() const {
    if (!process_) return fail("the child has been waited for");
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), native(process_), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) {
        return fail(last_os_error().context("duplicating the child's process handle"));
    }
    return own(copy);
}

void Child::kill() {
    if (pid_ < 0) return;
    TerminateProcess(native(process_), 1);  // fails only for a child that has ended
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
    if (status_) return status_;
    if (pid_ < 0) return fail("waiting for a child that was never started");
    const DWORD waited = WaitForSingleObject(native(process_), block ? INFINITE : 0);
    if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
    DWORD code = 0;
    if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(native(process_), &code)) {
        auto error = last_os_error().context("waiting for a child process");
        pid_ = -1;
        process_.reset();
        return fail(std::move(error));
    }
    pid_ = -1;
    process_.reset();
    status_ = ExitStatus{.code = static_cast<int>(code)};
    return status_;
}

namespace {

// One output pipe read with overlapped reads signalled through an event, so
// one thread can wait for the child and both pipes at once.
class PipeReader {
public:
    PipeReader(Handle pipe, std::string& text, std::size_t max_capture)
        : pipe_(std::move(pipe)), event_(own(CreateEventW(nullptr, TRUE, FALSE, nullptr))), text_(text), max_(max_capture) {
        open_ = pipe_ && event_;
        if (open_) start();
    }
    ~PipeReader() {
        // The read must end before its buffer goes.
        if (pending_) {
            DWORD n = 0;
            CancelIoEx(native(pipe_), &overlapped_);
            GetOverlappedResult(native(pipe_), &overlapped_, &n, TRUE);
        }
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool open() const { return open_; }
    HANDLE event() const { return native(event_); }

    // Takes a finished read and starts the next; with `drain`, goes on while
    // reads finish at once (what the pipe already holds), a bounded number
    // of times, since a grandchild could write for ever.
    void on_ready(bool drain) {
        for (int reads = 0; open_ && reads < (drain ? 256 : 1); ++reads) {
            DWORD n = 0;
            if (!GetOverlappedResult(native(pipe_), &overlapped_, &n, FALSE)) {
                if (GetLastError() == ERROR_IO_INCOMPLETE) return;
                pending_ = false;
                open_ = false;  // the end (a broken pipe) or an error
                return;
            }
            pending_ = false;
            text_.append(buffer_.data(), std::min<std::size_t>(n, max_ - std::min(max_, text_.size())));
            start();
        }
    }

private:
    void start() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = native(event_);
        ResetEvent(overlapped_.hEvent);
        if (ReadFile(native(pipe_), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) ||
            GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;  // done or not, the result comes through GetOverlappedResult
        } else {
            open_ = false;
        }
    }

    Handle pipe_;
    Handle event_;
    std::string& text_;
    std::size_t max_;
    OVERLAPPED overlapped_{};
    std::array<char, 4096> buffer_{};
    bool open_ = false;
    bool pending_ = false;
};

}  // namespace

Result<Output> run(const Command& command, std::chrono::milliseconds limit, std::size_t max_capture) {
    auto spawned = Child::spawn(command);
    if (!spawned) return fail(std::move(spawned.error()));
    Child child = std::move(*spawned);
    auto exit = child.exit_handle();
    if (!exit) return fail(std::move(exit.error()));
    Output output;
    PipeReader out(child.take_stdout(), output.out, max_capture);
    PipeReader err(child.take_stderr(), output.err, max_capture);
    const auto deadline = std::chrono::steady_clock::now() + limit;

    for (;;) {
        std::array<HANDLE, 3> waits{native(*exit)};
        std::array<PipeReader*, 3> reader_of{};
        DWORD n = 1;
        for (PipeReader* r : {&out, &err}) {
            if (!r->open()) continue;
            reader_of[n] = r;
            waits[n++] = r->event();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD woken =
            left.count() <= 0 ? WAIT_TIMEOUT : WaitForMultipleObjects(n, waits.data(), FALSE, static_cast<DWORD>(left.count()));
        if (woken == WAIT_TIMEOUT) {
            child.kill();
            (void)child.wait();
            return fail(fmt::format("didn't finish within {} s", limit.count() / 1000.0));
        }
        if (woken == WAIT_OBJECT_0) {
            // Ended: take what the pipes hold without waiting for them to
            // close (a grandchild may hold them open).
            out.on_ready(true);
            err.on_ready(true);
            auto status = child.wait();
            if (!status) return fail(std::move(status.error()));
            output.status = *status;
            return output;
        }
        if (woken > WAIT_OBJECT_0 && woken < WAIT_OBJECT_0 + n) {
            reader_of[woken - WAIT_OBJECT_0]->on_ready(false);
            continue;
        }
        return fail(last_os_error().context("waiting for a child process"));
    }
}

std::optional<std::filesystem::path> current_exe() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) return std::filesystem::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<Process> Process::open(int pid) {
    Handle handle = own(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                    static_cast<DWORD>(pid)));
    if (!handle) return std::nullopt;
    // A handle also opens a process that has ended while others hold it.
    if (WaitForSingleObject(native(handle), 0) == WAIT_OBJECT_0) return std::nullopt;
    return Process(pid, std::move(handle));
}

std::optional<std::filesystem::path> Process::executable() const {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (QueryFullProcessImageNameW(native(handle_), 0, buffer.data(), &size)) {
            return std::filesystem::path(buffer.substr(0, size));
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

bool Process::kill() const {
    // Refused for a process that has already ended.
    return TerminateProcess(native(handle_), 1) || WaitForSingleObject(native(handle_), 0) == WAIT_OBJECT_0;
}

bool Process::wait_for(std::chrono::milliseconds limit) const {
    return WaitForSingleObject(native(handle_), static_cast<DWORD>(std::max<long long>(limit.count(), 0))) == WAIT_OBJECT_0;
}

Result<std::vector<int>> process_ids() {
    Handle snapshot = own(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return fail(last_os_error().context("listing processes"));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::vector<int> ids;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(native(snapshot), &entry); more; more = Process32NextW(native(snapshot), &entry)) {
        // 0 is the system's idle process, never one to open.
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != self) ids.push_back(static_cast<int>(entry.th32ProcessID));
    }
    return ids;
}

}  // namespace quillory::process
