// The day prelude every method shares.
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/methods/handlers.hpp"
#include "quorvel/core/log.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

// A string `date` that parses wins; an unparseable one is logged and falls back to `at`, then to
// now. A non-string `date`, such as the number 5, is skipped without any warning.
LocalDate day_param(const Request& request, std::int64_t now_ms) {
    const Value& date = param(request.params, "date");
    if (date.is_string()) {
        const auto text = date.get<std::string>();
        if (auto parsed = parse_day(text)) return *parsed;
        core::log::warn("quorvel_agent::handlers", "unparseable date, answering for today instead",
                        {{"text", text}});
    }
    if (auto at = int_param(request.params, "at")) return local_date(*at);
    return local_date(now_ms);
}

}  // namespace quorvel::agent::handlers
