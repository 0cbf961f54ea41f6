#pragma once
// The information subcommands `devices`, `paths` and `licenses`.

#include <ostream>

#include "quillory/core/error.hpp"
#include "storage/config.hpp"
#include "storage/dirs.hpp"
#include "storage/store.hpp"

namespace quillory::main {

// "{n}: {name} ({phone id})" per paired device, numbered from 0, names
// without control or format characters; keys never printed.
Result<void> print_devices(store::DeviceStore& store, std::ostream& out);
// The lines config, keys, secret (the store's key file, where there is one), log, adb, pc-id.
void print_paths(const dirs::AppDirs& dirs, const store::DeviceStore& store, const config::AppConfig& config,
                 std::ostream& out);
void print_licenses(std::ostream& out);

}  // namespace quillory::main
