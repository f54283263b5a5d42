#pragma once
// Readers for the members of the providers' JSON records: unknown members are ignored, a
// missing or null optional member is absent, and a member of the wrong type makes the record
// unreadable (the reader returns false).
#include <optional>
#include <string>

#include "quorvel/core/json.hpp"

namespace quorvel::calendar::wire {

using core::json::Value;

// The member, or null when `obj` lacks it (or holds null there).
inline const Value* member(const Value& obj, const char* name) {
    const auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

inline bool opt_text(const Value& obj, const char* name, std::optional<std::string>& out) {
    out.reset();
    const Value* v = member(obj, name);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

inline bool req_text(const Value& obj, const char* name, std::string& out) {
    std::optional<std::string> v;
    if (!opt_text(obj, name, v) || !v) return false;
    out = std::move(*v);
    return true;
}

inline bool opt_bool(const Value& obj, const char* name, bool& out) {
    out = false;
    const Value* v = member(obj, name);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

// An optional object member; `out` is null when absent.
inline bool opt_object(const Value& obj, const char* name, const Value*& out) {
    out = member(obj, name);
    return !out || out->is_object();
}

// An optional list member; `out` is null when absent (an empty list).
inline bool opt_array(const Value& obj, const char* name, const Value*& out) {
    out = member(obj, name);
    return !out || out->is_array();
}

}  // namespace quorvel::calendar::wire
