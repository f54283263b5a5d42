#pragma once
// The settings table: JSON texts under dotted keys, and how they read as switches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/db/db.hpp"

namespace quorvel::db::settings {

inline constexpr std::string_view kTrackingMode = "tracking.mode";
inline constexpr std::string_view kRulesAutoAccept = "rules.autoAccept";
inline constexpr std::string_view kVornaAutoSync = "vorna.autoSync";
inline constexpr std::string_view kCaptureScreenText = "capture.screenText";
inline constexpr std::string_view kAppsIconsVersion = "apps.iconsVersion";
inline constexpr std::string_view kRulesAssistants = "rules.assistants";
inline constexpr std::string_view kAssistantEnabled = "assistant.enabled";
inline constexpr std::string_view kReminders = "reminders";
inline constexpr std::string_view kRemindersEndOfDaySent = "reminders.endOfDaySent";
inline constexpr std::string_view kRounding = "rounding";
inline constexpr std::string_view kOnlineEnabled = "online.enabled";
inline constexpr std::string_view kOnlineAuto = "online.auto";
inline constexpr std::string_view kOnlineUnfiled = "online.unfiled";
inline constexpr std::string_view kOnlineDescriptions = "online.descriptions";
inline constexpr std::string_view kOnlineSince = "online.since";
inline constexpr std::string_view kOnlineLastSentAt = "online.lastSentAt";
inline constexpr std::string_view kOnlineRules = "online.rules";
inline constexpr std::string_view kOnlineRulesHash = "online.rulesHash";
inline constexpr std::string_view kOnlineRulesSentAt = "online.rulesSentAt";
inline constexpr std::string_view kOnlineProjectsHash = "online.projectsHash";
inline constexpr std::string_view kOnlineUnfiledChecked = "online.unfiledChecked";
inline constexpr std::string_view kOnlineUnfiledSent = "online.unfiledSent";
inline constexpr std::string_view kOnlineZonesChecked = "online.zonesChecked";
// When the store's upkeep last ran (Unix ms).
inline constexpr std::string_view kStoreUpkeepAt = "store.upkeepAt";
// The signed-in account record.
inline constexpr std::string_view kAccount = "account.signedIn";

// The icon format whose icons are kept; any other stored text clears them.
inline constexpr std::string_view kIconsVersion = "2";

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
