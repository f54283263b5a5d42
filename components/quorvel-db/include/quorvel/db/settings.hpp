#pragma once
// The settings table: JSON texts under dotted keys, and how they read as switches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/db/db.hpp"

namespace quorvel::db::settings {

inline constexpr std::string_view TRACKING_MODE = "tracking.mode";
inline constexpr std::string_view RULES_AUTO_ACCEPT = "rules.autoAccept";
inline constexpr std::string_view VORNA_AUTO_SYNC = "vorna.autoSync";
inline constexpr std::string_view CAPTURE_SCREEN_TEXT = "capture.screenText";
inline constexpr std::string_view APPS_ICONS_VERSION = "apps.iconsVersion";
inline constexpr std::string_view RULES_ASSISTANTS = "rules.assistants";
inline constexpr std::string_view ASSISTANT_ENABLED = "assistant.enabled";
inline constexpr std::string_view REMINDERS = "reminders";
inline constexpr std::string_view REMINDERS_END_OF_DAY_SENT = "reminders.endOfDaySent";
inline constexpr std::string_view ROUNDING = "rounding";
inline constexpr std::string_view ONLINE_ENABLED = "online.enabled";
inline constexpr std::string_view ONLINE_AUTO = "online.auto";
inline constexpr std::string_view ONLINE_UNFILED = "online.unfiled";
inline constexpr std::string_view ONLINE_DESCRIPTIONS = "online.descriptions";
inline constexpr std::string_view ONLINE_SINCE = "online.since";
inline constexpr std::string_view ONLINE_LAST_SENT_AT = "online.lastSentAt";
inline constexpr std::string_view ONLINE_RULES = "online.rules";
inline constexpr std::string_view ONLINE_RULES_HASH = "online.rulesHash";
inline constexpr std::string_view ONLINE_RULES_SENT_AT = "online.rulesSentAt";
inline constexpr std::string_view ONLINE_PROJECTS_HASH = "online.projectsHash";
inline constexpr std::string_view ONLINE_UNFILED_CHECKED = "online.unfiledChecked";
inline constexpr std::string_view ONLINE_UNFILED_SENT = "online.unfiledSent";
inline constexpr std::string_view ONLINE_ZONES_CHECKED = "online.zonesChecked";
// The signed-in account record.
inline constexpr std::string_view ACCOUNT = "account.signedIn";

// The icon format whose icons are kept; any other stored text clears them.
inline constexpr std::string_view ICONS_VERSION = "2";

// The stored text of a key; none when the key has no row.
DbResult<std::optional<std::string>> get(Db& db, std::string_view key);
// Writes the text, replacing what was there.
DbResult<std::int64_t> put(Db& db, std::string_view key, std::string_view value_json);

// On only for the exact text "true"; no row is off.
bool is_on(const std::optional<std::string>& stored);
// `online.descriptions`: on unless the text is exactly "false".
bool descriptions_on(const std::optional<std::string>& stored);
// `tracking.mode`: manual only for the word manual in double quotes.
bool is_manual_mode(const std::optional<std::string>& stored);

// Reads a switch from the store.
DbResult<bool> switch_on(Db& db, std::string_view key);
// Writes "true" or "false".
DbResult<> put_switch(Db& db, std::string_view key, bool on);

}  // namespace quorvel::db::settings
