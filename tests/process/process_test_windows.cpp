// What only Windows has: handle inheritance and the job that ends our children.
#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "process_support.hpp"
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

}  // namespace
}  // namespace quillory::process
