#pragma once
// Late-bound calls into Outlook's automation objects.
#include "win.hpp"  // first: the system headers below need it

#include <optional>
#include <vector>

#include "probe_util.hpp"

namespace quorvel::platform_windows::outlook {

// Calls the member `name` (looked up by name) as a method or property with `args` given first to
// last. None, with the debug log "Outlook did not answer", when the lookup or the call fails.
std::optional<Variant> call_member(IDispatch* object, const wchar_t* name,
                                   std::vector<Variant>& args);

}  // namespace quorvel::platform_windows::outlook
