// The settings table: JSON texts under dotted keys.
#include "quorvel/db/settings.hpp"

#include "query.hpp"

namespace quorvel::db::settings {

DbResult<std::optional<std::string>> get(Db& db, std::string_view key) {
    // None when the key has no row; otherwise the stored JSON text, unparsed.
    return detail::query_optional<std::string>(db, "SELECT value_json FROM settings WHERE key = ?1",
                                               detail::read_text0, key);
}

DbResult<std::int64_t> put(Db& db, std::string_view key, std::string_view value_json) {
    // Adds the key or overwrites its value; ?2 serves both paths.
    return detail::execute(
        db,
        "INSERT INTO settings (key, value_json) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET "
        "value_json = ?2",
        key, value_json);
}

bool is_on(const std::optional<std::string>& stored) {
    // Only the exact JSON text true is on; a missing key or any other text is off.
    return stored && *stored == "true";
}

bool descriptions_on(const std::optional<std::string>& stored) {
    // On unless stored exactly as false, so a missing key reads as on.
    return !(stored && *stored == "false");
}

bool is_manual_mode(const std::optional<std::string>& stored) {
    // Compares against the JSON string, quotes included.
    return stored && *stored == "\"manual\"";
}

DbResult<bool> switch_on(Db& db, std::string_view key) {
    auto stored = get(db, key);
    if (!stored) return core::propagate(stored);
    // A missing key is off.
    return is_on(*stored);
}

DbResult<> put_switch(Db& db, std::string_view key, bool on) {
    // Stores the JSON literals that is_on and descriptions_on compare against.
    auto r = put(db, key, on ? "true" : "false");
    if (!r) return core::propagate(r);
    return {};
}

}  // namespace quorvel::db::settings
