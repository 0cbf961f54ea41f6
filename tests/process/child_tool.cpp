// A child for the process helper's tests, the same on every system: it runs
// its arguments as a little script of steps.
//
//   args A B ...   prints each remaining argument as "[A]" on a line of its own
//   out TEXT       writes TEXT to standard output; err TEXT to standard error
//   env NAME       prints the variable's value, or "(unset)", and a line feed
//   envnames       prints the names of its variables, one a line, in the system's order
//   cwd            prints the working folder and a line feed
//   stdin          prints how many bytes standard input held, and a line feed
//   bytes N        writes N zero bytes to standard output, then N to standard error
//   pid FILE       writes its process id to FILE
//   spawn FILE     starts another child_tool that sleeps, writes that one's id to FILE
//   sleep MS       sleeps
//   exit N         ends with exit code N
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "quillory/core/process.hpp"
#include "test_program.hpp"

int main(int argc, char** argv) {
    using namespace quillory::test;
    binary_standard_streams();
    const auto args = arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        const auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (step == "args") {
            while (i + 1 < args.size()) write_out(stdout, "[" + next() + "]\n");
        } else if (step == "out") {
            write_out(stdout, next());
        } else if (step == "err") {
            write_out(stderr, next());
        } else if (step == "env") {
            const char* value = std::getenv(next().c_str());
            write_out(stdout, std::string(value ? value : "(unset)") + "\n");
        } else if (step == "envnames") {
            for (const auto& name : environment_names()) write_out(stdout, name + "\n");
        } else if (step == "cwd") {
            write_out(stdout, std::filesystem::current_path().string() + "\n");
        } else if (step == "stdin") {
            std::size_t total = 0;
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) total += n;
            write_out(stdout, std::to_string(total) + "\n");
        } else if (step == "bytes") {
            const std::string zeros(std::stoul(next()), '\0');
            write_out(stdout, zeros);
            write_out(stderr, zeros);
        } else if (step == "pid") {
            std::ofstream(next()) << own_pid();
        } else if (step == "spawn") {
            const std::string file = next();
            auto child = quillory::process::Child::spawn(
                {.program = quillory::process::current_exe().value(), .args = {"sleep", "60000"}});
            if (!child) return 2;
            std::ofstream(file) << child->pid();
            std::this_thread::sleep_for(std::chrono::minutes(1));
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
        } else if (step == "exit") {
            return std::stoi(next());
        } else {
            write_out(stderr, "unknown step " + step + "\n");
            return 2;
        }
    }
    return 0;
}
