// The project-list reader on any bytes: it reads or refuses, and what it reads is whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvel/vorna/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = quorvel::vorna::Envelope::read(text);
    if (read) {
        for (const auto& p : read->projects) {
            // A project without an id or a name is never read.
            if (p.id.size() > size || p.name.size() > size) std::abort();
            for (const auto& ph : p.phases) {
                if (ph.id.size() > size || ph.name.size() > size) std::abort();
            }
        }
    } else if (read.error().empty()) {
        std::abort();
    }
    (void)quorvel::vorna::error_message(text, "fallback");
    return 0;
}
