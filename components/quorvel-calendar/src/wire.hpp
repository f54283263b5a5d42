#pragma once
// Readers for the members of the providers' JSON records: unknown members are ignored, a
// missing or null optional member is absent, and a member of the wrong type makes the record
// unreadable (the reader returns false).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One page of a provider's event list: the list under `items_key` read with `read_event` (which
// may skip an item) and the next-page text under `next_key`; none when anything is unreadable.
template <class Event, class ReadEvent>
bool read_page(std::string_view body, const char* items_key, const char* next_key,
               std::vector<Event>& events, std::optional<std::string>& next, ReadEvent read_event) {
    const auto parsed = core::json::parse(body);
    if (!parsed || !parsed->is_object()) return false;
    const Value* items = nullptr;
    if (!opt_array(*parsed, items_key, items) || !opt_text(*parsed, next_key, next)) return false;
    if (!items) return true;
    for (const auto& item : *items) {
        std::optional<Event> keep;
        if (!read_event(item, keep)) return false;
        if (keep) events.push_back(std::move(*keep));
    }
    return true;
}

}  // namespace quorvel::calendar::wire
