// A stand-in for adb, the same program on every system. The test copies it
// into a folder as that system's adb; everything it does lands in files
// beside it:
//
//   calls          one line per call: "ADB_MDNS=<value> <arguments>"
//   pids           "pid <id>" for each track-devices run and each hung call
//   count-<serial> how many times `-s <serial> reverse` ran
//
// `track-devices` writes the file "stream", then, if there is a file "later",
// that one half a second after; then it keeps running while a file
// "keeps-running" exists, else it ends. `-s <serial> reverse ...` answers by
// the serial's prefix: ok* succeeds, flaky* fails twice, quiet* fails
// silently, out* fails with text on standard output, hang* never ends, and
// anything else fails with an error on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quillory/core/process.hpp"
#include "test_program.hpp"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void append(const fs::path& p, const std::string& line) {
    std::ofstream(p, std::ios::app | std::ios::binary) << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillory::test;
    binary_standard_streams();
    const fs::path dir = quillory::process::current_exe().value().parent_path();
    const std::vector<std::string> args = arguments(argc, argv);
    std::string line = "ADB_MDNS=";
    if (const char* mdns = std::getenv("ADB_MDNS")) line += mdns;
    for (const auto& a : args) line += " " + a;
    append(dir / "calls", line);

    if (!args.empty() && args[0] == "track-devices") {
        append(dir / "pids", "pid " + std::to_string(own_pid()));
        write_out(stdout, read(dir / "stream"));
        if (fs::exists(dir / "later")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            write_out(stdout, read(dir / "later"));
        }
        if (fs::exists(dir / "keeps-running")) std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (args.size() >= 3 && args[0] == "-s" && args[2] == "reverse") {
        const std::string& serial = args[1];
        const fs::path count_file = dir / ("count-" + serial);
        const int n = (fs::exists(count_file) ? std::stoi(read(count_file)) : 0) + 1;
        std::ofstream(count_file, std::ios::binary) << n << '\n';
        const auto is = [&](const char* prefix) { return serial.starts_with(prefix); };
        if (is("ok")) return 0;
        if (is("flaky")) {
            if (n <= 2) {
                write_out(stderr, "error: closed\n");
                return 1;
            }
            return 0;
        }
        if (is("quiet")) return 1;
        if (is("out")) {
            write_out(stdout, "  from stdout  \n");
            return 1;
        }
        if (is("hang")) {
            append(dir / "pids", "pid " + std::to_string(own_pid()));
            std::this_thread::sleep_for(std::chrono::seconds(60));
            return 0;
        }
        write_out(stderr, "error: device '" + serial + "' not found\n");
        return 1;
    }
    return 3;
}
