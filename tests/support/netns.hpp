#pragma once
// For tests that run in network namespaces of their own (under `unshare -n`).

namespace quillory::test {

// Whether this process is in a network namespace that is still empty: only
// "lo", and that one down. Tests that add interfaces refuse to run elsewhere.
bool in_fresh_network_namespace();

}  // namespace quillory::test
