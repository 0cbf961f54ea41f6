/*
 * Writes the information subcommands' output to the given stream and flushes it before returning,
 * so the text is out even if the process ends right after.
 */
#include "startup/subcommands.hpp"

#include <fmt/format.h>

#include "gui/licenses.hpp"
#include "quillory/core/base64.hpp"
#include "quillory/core/native_text.hpp"
#include "quillory/core/utf8.hpp"

namespace quillory::main {

Result<void> print_devices(store::DeviceStore& store, std::ostream& out) {
    auto phones = store.load();
    // A store that fails to load prints no line and passes its error up.
    if (!phones) return std::unexpected(phones.error());
    // The number is the device's position in the loaded list, so it follows the store's order.
    for (std::size_t i = 0; i < phones->size(); ++i) {
        const auto& phone = (*phones)[i];
        out << fmt::format("{}: {} ({})\n", i, utf8::printable(phone.name), base64::encode_url(phone.id));
    }
    out.flush();
    return {};
}

void print_paths(const dirs::AppDirs& dirs, const store::DeviceStore& store, const config::AppConfig& config,
                 std::ostream& out) {
    out << fmt::format("config: {}\n", native_text::to_utf8(dirs.config_file()));
    // The store file, which holds the paired devices in protected form.
    out << fmt::format("keys:   {}\n", native_text::to_utf8(store.path()));
    // Without this file the paired devices can't be read; it lives apart, in the data folder.
    if (const auto key = store.key_file()) out << fmt::format("secret: {}\n", native_text::to_utf8(*key));
    out << fmt::format("log:    {}\n", native_text::to_utf8(dirs.log_file()));
    out << fmt::format("adb:    {} (if downloaded)\n", native_text::to_utf8(dirs.platform_tools_dir()));
    // The id as loaded from the config file, with no command-line option applied.
    out << fmt::format("pc-id:  {}\n", config.pc_id);
    out.flush();
}

void print_licenses(std::ostream& out) {
    out << licenses::full_text();
    out.flush();
}

}  // namespace quillory::main
