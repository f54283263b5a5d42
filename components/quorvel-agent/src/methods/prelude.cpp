#include <limits>

#include "quorvel/agent/handlers.hpp"
#include "quorvel/core/log.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;

const Value& param(const Value& params, std::string_view key) {
    static const Value null_value;
    if (!params.is_object()) return null_value;
    auto it = params.find(std::string(key));
    return it == params.end() ? null_value : *it;
}

std::optional<std::string> text_param(const Value& params, std::string_view key) {
    const Value& v = param(params, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::optional<std::int64_t> int_param(const Value& params, std::string_view key) {
    return core::json::to_int64(param(params, key));
}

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
