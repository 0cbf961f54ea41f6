// Saves two paired devices with the real protector, as the service does:
//   startup_store_writer <store file> <key folder>
// Exits 0 once the store is written, 1 (with the error) when the save fails.

#include <cstdio>
#include <memory>
#include <vector>

#include "storage/protector.hpp"
#include "storage/store.hpp"

int main(int argc, char** argv) {
    using namespace quillory;
    if (argc != 3) return 2;
    std::vector<engine::PairedPhone> phones(2);
    for (std::size_t i = 0; i < phones.size(); ++i) {
        phones[i].name = i == 0 ? "Tab" : "Phone";
        phones[i].id.fill(static_cast<std::uint8_t>(i + 1));
        phones[i].key[0] = static_cast<std::uint8_t>(0xA0 + i);
    }
    store::DeviceStore store(argv[1], std::make_unique<store::DpapiProtector>(argv[2]));
    if (auto saved = store.save(phones, 1700000000); !saved) {
        std::fprintf(stderr, "%s\n", saved.error().joined().c_str());
        return 1;
    }
    return 0;
}
