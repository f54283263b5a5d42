#include "quorvel/capture/meeting.hpp"

#include <string>

#include <quorvel/core/text.hpp>

#include "quorvel/core/ascii.hpp"

namespace quorvel::capture::meeting {

bool host_matches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    if (domain.empty()) return false;
    // A suffix match counts only at a dot boundary: "a.example.com" matches "example.com", but
    // "badexample.com" does not.
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

bool is_meeting(std::string_view exe_name, const std::optional<std::string_view>& host) {
    const std::string exe = core::ascii::to_lower(exe_name);
    for (auto program : kPrograms) {
        if (exe == program) return true;
    }
    if (!host) return false;
    std::string_view h = core::text::trim(*host);
    while (core::ascii::istarts_with(h, "www."))
        h.remove_prefix(4);
    const std::string lowered = core::ascii::to_lower(h);
    for (auto meeting_host : kHosts) {
        if (host_matches(lowered, meeting_host)) return true;
    }
    return false;
}

}  // namespace quorvel::capture::meeting
