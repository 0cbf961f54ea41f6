// What only Windows has: handle inheritance and the job that ends our children.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process_support.hpp"
#include "quillory/core/win32.hpp"
#include "test_files.hpp"

namespace quillory::process {

namespace {

using namespace std::chrono_literals;

// An inheritable handle of ours (as every socket is by default) must not
// reach the child: only its three standard handles do. Seen through a pipe:
// once our write end is closed, its read end reports the pipe broken at
// once unless a child still holds an inherited copy of the write end.
TEST(ProcessWindows, OnlyTheStandardHandlesAreInherited) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &sa, 0));
    auto child = Child::spawn(tool({"sleep", "5000"}));
    CloseHandle(write_end);
    ASSERT_TRUE(child) << child.error().joined();
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(read_end);
    EXPECT_FALSE(peeked) << "the child holds our write end";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// A child that dies leaves no child of its own behind: the job of the
// process that started it ends with that process.
TEST(ProcessWindows, ChildrenEndWithTheProcessThatStartedThem) {
    test::TempDir dir;
    const auto pidfile = dir / "grandchild";
    auto child = Child::spawn(tool({"spawn", pidfile.string()}));
    ASSERT_TRUE(child) << child.error().joined();
    std::string written;
    for (int i = 0; i < 200 && written.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        written = test::read_file(pidfile);
    }
    ASSERT_FALSE(written.empty()) << "the child started no grandchild";
    const auto grandchild = Process::open(std::stoi(written));
    ASSERT_TRUE(grandchild);
    EXPECT_FALSE(grandchild->wait_for(0ms));
    child->kill();
    EXPECT_TRUE(child->wait());
    EXPECT_TRUE(grandchild->wait_for(10s)) << "the grandchild outlived its parent";
}

// CreateProcessW wants the block sorted by name without regard to case:
// the command's variables go in their place, not at the end, and one that
// replaces an inherited variable spelt in other letters stands once.
TEST(ProcessWindows, EnvironmentBlockIsSortedByName) {
    Command command = tool({"envnames"});
    command.env = {{"zz_quillory_last", "1"}, {"AAA_QUILLORY_FIRST", "2"}, {"path", "C:\\windows"}, {"Mid_Quillory", "3"}};
    auto output = run(command, 30s);
    ASSERT_TRUE(output) << output.error().joined();
    std::vector<std::wstring> names;
    for (std::size_t start = 0; start < output->out.size();) {
        const auto end = output->out.find('\n', start);
        names.push_back(win32::wide(output->out.substr(start, end - start)));
        start = end == std::string::npos ? output->out.size() : end + 1;
    }
    // Wine sets variables of its own (WINE..., SystemDrive, SystemRoot) at the
    // end of every new process's block, whatever it was given.
    std::erase_if(names, [](const std::wstring& name) {
        return name.starts_with(L"WINE") || name == L"SystemDrive" || name == L"SystemRoot";
    });
    const auto sorted = [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
               CSTR_LESS_THAN;
    };
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), sorted)) << output->out;
    for (const wchar_t* name : {L"zz_quillory_last", L"AAA_QUILLORY_FIRST", L"Mid_Quillory", L"path"}) {
        EXPECT_EQ(std::ranges::count(names, std::wstring(name)), 1) << output->out;
    }
    EXPECT_EQ(std::ranges::count(names, std::wstring(L"PATH")), 0) << "replaced by path: " << output->out;
}

}  // namespace
}  // namespace quillory::process
