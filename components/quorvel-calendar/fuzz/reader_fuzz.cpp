// Fuzzes what a calendar provider answers: the token answer (and the ID token inside it) and one
// page of Google's and of Microsoft's event list. Each reader gets the same bytes; what they read
// must keep their promises: a meeting has a title and lasts more than nothing and at most 12 hours.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quorvel/calendar/google.hpp"
#include "quorvel/calendar/http.hpp"
#include "quorvel/calendar/microsoft.hpp"

namespace {

using namespace quorvel::calendar;

constexpr std::int64_t kNow = 1'715'000'000'000;
constexpr std::int64_t kTwelveHours = 12 * 3'600'000;

void check(const std::vector<CalendarEvent>& events) {
    for (const auto& e : events) {
        if (e.title.empty() || e.end <= e.start || e.end - e.start > kTwelveHours) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto grant = read_grant(body, kNow); !grant) {
        if (grant.error().message().empty()) __builtin_trap();
    } else if (grant->refresh_token && grant->refresh_token->empty()) {
        __builtin_trap();
    }
    (void)id_token_address(body);
    (void)parse_provider_time(body);
    if (auto page = google::read_page(body)) check(page->events);
    if (auto page = microsoft::read_page(body)) check(page->events);
    return 0;
}
