// Where the agent's socket lives. The agent binds it and quorvel-mcp connects to it, both
// through default_endpoint, so the two always agree.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>

#include "quorvel/core/crypto.hpp"
#include "quorvel/platform/host.hpp"
#include "quorvel/platform/ipc.hpp"
#include "quorvel/platform_posix/posix.hpp"

namespace quorvel::platform_posix {

static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path));

namespace {

using platform::PlatformError;

bool fits(const std::string& path) {
    return path.size() <= kMaxSocketPath;
}

// Whatever the folder a client starts in, the same path.
std::string absolute(const std::string& path) {
    std::error_code ec;
    auto full = std::filesystem::absolute(path, ec);
    return ec ? path : full.string();
}

// The path as the file it names: with links resolved as far as it exists, so two spellings of
// one data folder give one name.
std::string resolved(const std::string& path) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(path, ec);
    return ec ? std::filesystem::path(path).lexically_normal().string() : real.string();
}

}  // namespace

std::string socket_path_too_long() {
    return "the socket path is longer than " + std::to_string(kMaxSocketPath) + " bytes";
}

PResult<std::string> endpoint_path(const EnvLookup& env) {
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
        path = absolute(data + "/run/agent.sock");
    }
    if (fits(path)) return path;
    // A socket path cannot be longer than the address structure holds. The shared temporary
    // folder is no place for the short one: another user could make its folder first. The home
    // folder is the user's own. The name comes from the long path, so each data folder keeps an
    // endpoint, an agent and a store of its own.
    if (auto home = set("HOME"); home && home->front() == '/') {
        while (home->size() > 1 && home->back() == '/')
            home->pop_back();
        if (home->size() == 1) home->clear();
        const auto digest = core::sha256(resolved(path));
        const std::string name = core::to_hex(std::span(digest).first(8)) + ".sock";
        if (const std::string short_path = *home + "/.quorvel/" + name; fits(short_path)) {
            return short_path;
        }
    }
    // Binding and connecting say why this one cannot be used.
    return path;
}

PResult<> usable_runtime_folder(const EnvLookup& env) {
    const auto runtime = env("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty() || runtime->front() != '/') return {};
    // A folder made here would be another than the session's: open to all, and gone from the
    // clients that look in the session's.
    const auto refused = [&](const std::string& why) {
        return core::fail(
            PlatformError::failed("runtime folder " + *runtime + " (XDG_RUNTIME_DIR): " + why +
                                  "; set XDG_RUNTIME_DIR to a folder of this user's, or unset it"));
    };
    struct stat st {};
    if (::stat(runtime->c_str(), &st) != 0) {
        if (errno == ENOENT) return refused("is not there");
        if (errno == ENOTDIR) return refused("is not a folder");
        return refused(core::os_error_text({errno, std::generic_category()}));
    }
    if (!S_ISDIR(st.st_mode)) return refused("is not a folder");
    if (st.st_uid != ::geteuid()) {
        return refused("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    return {};
}

}  // namespace quorvel::platform_posix

namespace quorvel::platform::host {

PResult<std::string> agent_endpoint() {
    const platform_posix::EnvLookup env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
    if (auto usable = platform_posix::usable_runtime_folder(env); !usable) {
        return core::propagate(usable);
    }
    return platform_posix::endpoint_path(env);
}

}  // namespace quorvel::platform::host

namespace quorvel::platform::ipc {

PResult<std::string> current_user_sid() {
    return std::to_string(::geteuid());
}

PResult<std::string> default_endpoint() {
    return platform_posix::endpoint_path([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    });
}

// No menu starts it here: the person runs the program.
std::string_view how_to_start_agent() {
    return "start quorvel-agent (it starts tracking again when it runs)";
}

// The path itself: the variables it follows from could be overridden by what a host adds, and
// a host's XDG_RUNTIME_DIR would lead to the agent of the user's session.
std::vector<std::pair<std::string, std::string>> endpoint_environment() {
    auto endpoint = default_endpoint();
    if (!endpoint) return {};
    return {{kEndpointVar, std::move(endpoint).value()}};
}

}  // namespace quorvel::platform::ipc
