// Fuzzes the reading of the portal's answer to sent hours: the body as JSON, the `Accepted`
// reader over it and the error text of a refused request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/agent/sync/portal_client.hpp"
#include "quorvel/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvel;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)agent::online::error_text(body);
    auto parsed = core::json::parse(body);
    if (!parsed) return 0;
    auto accepted = agent::online::read_accepted(*parsed);
    if (accepted && accepted->rejected.size() > size) __builtin_trap();
    return 0;
}
