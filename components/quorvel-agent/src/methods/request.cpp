/*
 * Turns one JSON-RPC frame into a Request and writes the matching response back out as text.
 * parse_request accepts either an object with named members or a positional array of three or four
 * elements. Both shapes end in from_members, so each field is checked the same way whichever shape
 * arrived. A failure comes back as a readable sentence in the result, not as an exception. to_json
 * builds a fresh string through append_json, which writes the fixed envelope by hand and sends
 * only the error message or the result through the JSON library.
 */
#include <limits>

#include "quorvel/agent/methods/request.hpp"

namespace quorvel::agent {

using core::json::Value;

namespace {

// Checks run in a fixed order: all three required fields for presence first, then their types. So
// a frame missing id and also carrying a numeric jsonrpc reports the missing id. The jsonrpc text
// is kept as given, not compared against a version, and absent params become a default Value.
core::Result<Request, std::string> from_members(const Value* jsonrpc, const Value* id,
                                                const Value* method, const Value* params) {
    if (jsonrpc == nullptr) return core::fail(std::string("missing field `jsonrpc`"));
    if (id == nullptr) return core::fail(std::string("missing field `id`"));
    if (method == nullptr) return core::fail(std::string("missing field `method`"));
    if (!jsonrpc->is_string()) {
        return core::fail(std::string("invalid type for `jsonrpc`, expected a string"));
    }
    // to_int64 decides what counts as a 64-bit id; anything it refuses ends the parse.
    auto id_value = core::json::to_int64(*id);
    if (!id_value) {
        return core::fail(std::string("invalid type for `id`, expected a 64-bit integer"));
    }
    if (!method->is_string()) {
        return core::fail(std::string("invalid type for `method`, expected a string"));
    }
    return Request{jsonrpc->get<std::string>(), *id_value, method->get<std::string>(),
                   params != nullptr ? *params : Value()};
}

}  // namespace

core::Result<Request, std::string> parse_request(std::string_view body) {
    // A frame is JSON and nothing else: a byte-order mark in front makes it unreadable.
    auto parsed = core::json::parse(body, {.allow_byte_order_mark = false});
    if (!parsed) return core::fail(parsed.error().text());
    const Value& v = *parsed;
    if (v.is_object()) {
        auto member = [&v](const char* key) -> const Value* {
            auto it = v.find(key);
            return it == v.end() ? nullptr : &*it;
        };
        return from_members(member("jsonrpc"), member("id"), member("method"), member("params"));
    }
    if (v.is_array()) {
        if (v.size() < 3 || v.size() > 4) {
            return core::fail("invalid length " + std::to_string(v.size()) +
                              ", expected a request of 3 or 4 elements");
        }
        // Positions map to jsonrpc, id, method, params: ["2.0", 7, "rules.list"] gives id 7 and a
        // default params.
        return from_members(&v[0], &v[1], &v[2], v.size() == 4 ? &v[3] : nullptr);
    }
    return core::fail(std::string("invalid type, expected a request object or array"));
}

RpcResponse RpcResponse::failure(std::int64_t id, RpcError error) {
    return RpcResponse{id, std::nullopt, std::move(error)};
}

std::string RpcResponse::to_json() const {
    std::string out;
    append_json(out);
    return out;
}

void RpcResponse::append_json(std::string& out) const {
    // The reply always names version 2.0, whatever the request carried in jsonrpc.
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    out += std::to_string(id);
    if (error) {
        out += ",\"error\":{\"code\":";
        out += std::to_string(error->code);
        out += ",\"message\":";
        core::json::dump_to(out, Value(error->message));
        out += '}';
    } else {
        // Dumped where it lies, straight into the text: a copy of a large answer's tree or text
        // costs more than its dump.
        out += ",\"result\":";
        if (result) {
            core::json::dump_to(out, *result);
        } else {
            // A success with no result still carries a result member, written as null, so success
            // and error are told apart by which key is present.
            out += "null";
        }
    }
    out += '}';
}

}  // namespace quorvel::agent
