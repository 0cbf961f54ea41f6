#pragma once
// An environment variable set (or unset) for a test, restored when dropped.

#include <optional>
#include <string>

namespace quillory::test {

class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Sets or unsets one variable of this process (nullopt unsets it).
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace quillory::test
