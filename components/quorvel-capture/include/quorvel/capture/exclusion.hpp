#pragma once
// User exclusions ("Don't track" entries) and the programs whose screen is never read.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvel/capture/records.hpp"

namespace quorvel::platform {
class Probes;
}

namespace quorvel::capture {

enum class ExclusionKind : std::uint8_t { App = 0, Site = 1, Folder = 2, Title = 3 };

// A compiled exclusion with its normalised pattern.
struct Exclusion {
    std::string pattern;
    ExclusionKind kind = ExclusionKind::App;

    // None when the pattern normalises to nothing.
    static std::optional<Exclusion> compile(ExclusionKind kind, std::string_view raw);

    friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

namespace exclusion {

// "app", "site" (or the older "domain"), "folder", "title"; exact lower-case texts only.
std::optional<ExclusionKind> parse_kind(std::string_view text);
// The stored text of a kind: "app", "site", "folder" or "title".
std::string_view kind_name(ExclusionKind kind);

// A site pattern (a host or a whole address) as its bare lower-case host; none when what is
// left is not a host name with a dot.
// The lower-cased host of a bare host or a whole address: scheme, user name, port, path,
// query, fragment, leading "www." and trailing dots go.
std::string host_part(std::string_view address);
std::optional<std::string> normalize_site(std::string_view pattern);
// A folder path in lower case with forward slashes and no trailing slash; none when empty.
std::optional<std::string> normalize_folder(std::string_view pattern);

// An exe name without a final ".exe" in any ASCII case.
std::string_view exe_stem(std::string_view exe_name);
// Only the alphanumeric characters, lower-cased.
std::string fold_alnum(std::string_view text);

// Password managers, authenticators, private messengers, the Windows credential, consent,
// logon and lock screens, and this system's own programs, as folded names.
inline constexpr std::array<std::string_view, 24> kNeverRead = {
    "1password",
    "bitwarden",
    "keepass",
    "keepassxc",
    "lastpass",
    "dashlane",
    "keeperpasswordmanager",
    "enpass",
    "roboform",
    "nordpass",
    "protonpass",
    "authy",
    "authydesktop",
    "winauth",
    "signal",
    "threema",
    "session",
    "credentialuibroker",
    "consent",
    "logonui",
    "lockapp",
    "quorvel",
    "quorvelshell",
    "quorvelagent",
};

// True when a folded name is on the never-read list.
bool is_never_read(std::string_view folded);

// True when any of the user's exclusions matches the sample; the first match in list order
// decides. The platform is asked for a file manager's folder only when a folder entry could
// need it.
bool is_excluded(std::span<const Exclusion> exclusions, const Sample& sample,
                 platform::Probes& probes);

}  // namespace exclusion
}  // namespace quorvel::capture
