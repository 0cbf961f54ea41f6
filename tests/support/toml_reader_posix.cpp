/*
 * Runs python3's tomllib on the file in a child process, with a 30-second limit, and parses the
 * JSON it prints. A failed run or a nonzero exit becomes an error; the exit error carries python's
 * stderr.
 */
#include "toml_reader.hpp"

#include <chrono>

#include "quillory/core/process.hpp"

namespace quillory::test {

Result<nlohmann::json> read_with_tomllib(const std::filesystem::path& path) {
    process::Command command{
        .program = "/usr/bin/python3",
        .args = {"-c", "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
                 path.string()},
    };
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto output = process::run(command, std::chrono::seconds(30));
    if (!output) return std::unexpected(std::move(output.error()));
    if (!output->status.success()) return fail("tomllib can't read " + path.string() + ": " + output->err);
    // nlohmann's parse throws, rather than returning an error, when the output isn't JSON.
    return nlohmann::json::parse(output->out);
}

}  // namespace quillory::test
