/*
 * Supplies the error category that turns each KeyFault value into a message, so key faults can
 * travel as std::error_code.
 */
#include "storage/protector.hpp"

namespace quillory::store {

const std::error_category& key_fault_category() {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return "store key"; }
        std::string message(int value) const override {
            switch (static_cast<KeyFault>(value)) {
                case KeyFault::Missing: return "the key is missing";
                case KeyFault::Invalid: return "the key file is not a key";
                case KeyFault::Mismatch: return "the data was not protected with this key";
            }
            // A value outside the three KeyFault cases reaches this generic message.
            return "key fault";
        }
    };
    // One object per program, built on first call; error codes compare their category by this
    // address.
    static const Category category;
    return category;
}

}  // namespace quillory::store
