#pragma once
// How methods read their parameters: a missing key, a value of another JSON type, or params
// that are not an object all read as missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/core/json.hpp"
#include "quorvel/core/result.hpp"

namespace quorvel::agent::handlers {

// The value under `key`; null when missing.
const core::json::Value& param(const core::json::Value& params, std::string_view key);
std::optional<std::string> text_param(const core::json::Value& params, std::string_view key);
// False only for JSON false.
bool inverted_switch_param(const core::json::Value& params, std::string_view key);
std::optional<std::int64_t> int_param(const core::json::Value& params, std::string_view key);

// Both ends between 2000-01-01 and 2100-01-01 UTC (ends included), at most seven days apart.
// The caller has checked from < to.
core::Res<> check_range(std::int64_t from, std::int64_t to);

// A JSON null for an absent value.
template <class T>
core::json::Value or_null(const std::optional<T>& v) {
    return v ? core::json::Value(*v) : core::json::Value();
}

}  // namespace quorvel::agent::handlers
