// Where the agent's socket lives. The agent binds it and quorvel-mcp connects to it, both
// through default_endpoint, so the two always agree.
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform_posix/posix.hpp"

namespace quorvel::platform_posix {

static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path));

namespace {

using platform::PlatformError;

bool fits(const std::string& path) {
    return path.size() <= kMaxSocketPath;
}

}  // namespace

std::string socket_path_too_long() {
    return "the socket path is longer than " + std::to_string(kMaxSocketPath) + " bytes";
}

PResult<std::string> endpoint_path(const EnvLookup& env, std::uint32_t uid) {
    auto set = [&](const char* name) {
        auto v = env(name);
        return v && !v->empty() ? std::move(v) : std::nullopt;
    };
    std::string path;
    if (auto runtime = set("XDG_RUNTIME_DIR"); runtime && runtime->front() == '/') {
        path = *runtime + "/quorvel/agent.sock";
    } else {
        std::string data;
        if (auto d = set("QUORVEL_DATA_DIR")) {
            data = *d;
        } else if (auto l = set("LOCALAPPDATA")) {
            data = *l + "/Keswyn/Quorvel";
        } else if (auto x = set("XDG_DATA_HOME")) {
            data = *x + "/quorvel";
        } else if (auto h = set("HOME")) {
            data = *h + "/.local/share/quorvel";
        } else {
            return core::fail(PlatformError::failed(
                "no per-user data directory: set QUORVEL_DATA_DIR, or one of LOCALAPPDATA, "
                "XDG_DATA_HOME, HOME"));
        }
        path = data + "/run/agent.sock";
    }
    if (fits(path)) return path;
    // A socket path cannot be longer than the address structure holds: use a short folder of
    // this user's own in the temporary folder instead.
    const std::string leaf = "/quorvel-" + std::to_string(uid) + "/agent.sock";
    if (auto tmp = set("TMPDIR"); tmp && tmp->front() == '/') {
        while (tmp->size() > 1 && tmp->back() == '/')
            tmp->pop_back();
        if (fits(*tmp + leaf)) return *tmp + leaf;
    }
    return "/tmp" + leaf;
}

}  // namespace quorvel::platform_posix

namespace quorvel::platform::ipc {

PResult<std::string> current_user_sid() {
    return std::to_string(::geteuid());
}

PResult<std::string> default_endpoint() {
    return platform_posix::endpoint_path(
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        },
        ::geteuid());
}

}  // namespace quorvel::platform::ipc
