#include "win.hpp"

#include "quorvel/platform/time_zone.hpp"

namespace quorvel::platform::time_zone {

namespace {

constexpr std::int64_t kEpochTicks = 116'444'736'000'000'000LL;

std::int64_t ticks_of(const FILETIME& ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                     ft.dwLowDateTime);
}

}  // namespace

std::int32_t utc_offset_at(std::int64_t unix_seconds) {
    const std::int64_t ticks = unix_seconds * 10'000'000LL + kEpochTicks;
    if (ticks < 0) return 0;
    FILETIME utc_ft{static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu),
                    static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    SYSTEMTIME utc{};
    if (!::FileTimeToSystemTime(&utc_ft, &utc)) return 0;
    // The zone's rules for that year, not today's offset.
    TIME_ZONE_INFORMATION zone{};
    if (!::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) &&
        ::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
        return 0;
    }
    SYSTEMTIME local{};
    if (!::SystemTimeToTzSpecificLocalTime(&zone, &utc, &local)) return 0;
    FILETIME local_ft{};
    if (!::SystemTimeToFileTime(&local, &local_ft)) return 0;
    return static_cast<std::int32_t>((ticks_of(local_ft) - ticks) / 10'000'000LL);
}

}  // namespace quorvel::platform::time_zone
