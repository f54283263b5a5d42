// What a store file holds, for the scripts that check the agent from outside.
//   quorvel-store-peek <store file> heartbeat    the last heartbeat in ms, or "none"
#include <cstdio>
#include <string_view>

#include "quorvel/db/activity.hpp"
#include "quorvel/db/db.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[2]) != "heartbeat") {
        std::fprintf(stderr, "usage: quorvel-store-peek <store file> heartbeat\n");
        return 2;
    }
    auto db = quorvel::db::Db::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().text().c_str());
        return 1;
    }
    auto at = quorvel::db::activity::heartbeat_at(*db);
    if (!at) {
        std::fprintf(stderr, "%s\n", at.error().text().c_str());
        return 1;
    }
    if (!*at) {
        std::printf("none\n");
    } else {
        std::printf("%lld\n", static_cast<long long>(**at));
    }
    return 0;
}
