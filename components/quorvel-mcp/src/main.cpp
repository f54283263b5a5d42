/*
 * Runs the program: checks the command line, finds the agent's endpoint, then answers standard
 * input on a one-thread asio context. serve reads one line at a time and skips blank or over-long
 * lines. It parses the rest as JSON and turns keys repeated inside tool arguments into refusals
 * that never reach the agent. Each message or batch goes through handle, and each reply is written
 * as one line to standard output. The loop ends with success at end of input, or with an Error
 * when input cannot be read or a reply cannot be written; main then prints "Error: " and exits
 * with 1.
 */
#include "quorvel/mcp/main.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quorvel/core/panic.hpp"
#include "quorvel/platform/console.hpp"
#include "quorvel/platform/ipc.hpp"

namespace quorvel::mcp {

namespace {

std::string os_error_text(int code) {
    return std::error_code(code, std::generic_category()).message() + " (os error " +
           std::to_string(code) + ")";
}

// Reads what is there up to and including a "\n", so a request is answered before the next one
// has to arrive.
std::size_t read_stdin(std::span<char> buffer, std::error_code& ec) {
    std::size_t n = 0;
    while (n < buffer.size()) {
        const int c = std::getc(stdin);
        if (c == EOF) {
            // errno is taken only when the stream reports an error. Plain end of input leaves ec
            // clear and returns what was read, possibly 0.
            if (std::ferror(stdin)) ec = std::error_code(errno, std::generic_category());
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return n;
}

core::Result<void, Error> write_stdout(std::string_view line) {
    // errno is cleared first so that a failure which sets none is reported as EIO. The stream's
    // error flag is reset after any failure.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
        const int code = errno != 0 ? errno : EIO;
        std::clearerr(stdout);
        return core::fail(Error{os_error_text(code)});
    }
    return {};
}

// The first key repeated inside the tool arguments of each message (by its place in a batch;
// 0 for a single message); none when a key is repeated anywhere else, which leaves the line
// unreadable: a repeated id, method or tool name cannot be told apart.
using Repeats = std::map<std::size_t, std::string>;

// Pointers look like "/params/arguments/x" for a single message and "/2/params/arguments/x" for a
// batch, whose leading index becomes the place. Any repeat outside the arguments, or a pointer
// that cannot be read this way, makes the whole line count as not JSON.
std::optional<Repeats> repeats_in_arguments(const Value& value,
                                            const std::vector<core::json::RepeatedKey>& repeats) {
    Repeats out;
    for (const auto& repeat : repeats) {
        std::string_view pointer = repeat.pointer;
        std::size_t place = 0;
        if (value.is_array()) {
            const auto end = pointer.find('/', 1);
            if (end == std::string_view::npos) return std::nullopt;
            const std::string_view index = pointer.substr(1, end - 1);
            if (std::from_chars(index.data(), index.data() + index.size(), place).ptr !=
                index.data() + index.size())
                return std::nullopt;
            pointer.remove_prefix(end);
        }
        constexpr std::string_view kArguments = "/params/arguments/";
        if (!pointer.starts_with(kArguments)) return std::nullopt;
        // The key is the pointer's last step, written back from its escapes.
        std::string key;
        // Only the last step is kept, so a key repeated in a nested object, e.g.
        // "/params/arguments/filter/name", is named "name". "~1" becomes "/" and "~0" becomes "~".
        const std::string_view last = pointer.substr(pointer.rfind('/') + 1);
        for (std::size_t i = 0; i < last.size(); ++i) {
            if (last[i] == '~' && i + 1 < last.size()) {
                key += last[++i] == '1' ? '/' : '~';
            } else {
                key += last[i];
            }
        }
        // emplace keeps the first repeat found for a place and ignores any later ones.
        out.emplace(place, std::move(key));
    }
    return out;
}

std::optional<std::string> repeated_at(const Repeats& repeats, std::size_t place) {
    if (auto it = repeats.find(place); it != repeats.end()) return it->second;
    return std::nullopt;
}

// Replies for one value: a batch is answered element by element, in order.
asio::awaitable<std::optional<Value>> answer(const Value& value, McpServer& server,
                                             const Repeats& repeats) {
    // A single message gets the repeats recorded at place 0.
    if (!value.is_array()) co_return co_await handle(value, server, repeated_at(repeats, 0));
    Value replies = Value::array();
    std::size_t place = 0;
    for (const auto& element : value) {
        if (auto reply = co_await handle(element, server, repeated_at(repeats, place++)))
            replies.push_back(std::move(*reply));
    }
    // A batch made only of notifications, or an empty array, gets no reply line.
    if (replies.empty()) co_return std::nullopt;
    co_return replies;
}

}  // namespace

asio::awaitable<core::Result<void, Error>> serve(McpServer& server, LineReader& input,
                                                 const ReplyWriter& output) {
    for (;;) {
        auto next = input.next();
        if (!next) co_return core::fail(Error{next.error()});
        if (!next->has_value()) co_return core::Result<void, Error>{};
        const Line& line = **next;
        // Blank and over-long lines are never answered; an over-long one is only diagnosed with
        // its true length.
        if (line.blank) continue;
        if (line.length > kLineLimit) {
            server.diagnose("a message of " + std::to_string(line.length) + " bytes was ignored");
            continue;
        }
        std::optional<Value> reply;
        // The line must be one JSON value: a byte-order mark in front is not JSON.
        std::vector<core::json::RepeatedKey> repeated;
        auto parsed = core::json::parse(
            line.text, {.allow_byte_order_mark = false, .repeated_keys = &repeated});
        std::optional<Repeats> repeats;
        if (parsed) repeats = repeats_in_arguments(*parsed, repeated);
        if (repeats) {
            reply = co_await answer(*parsed, server, *repeats);
        } else {
            // -32700 is the parse-error code, and the id is null because none could be read.
            reply = error_reply(Value(), -32700, "That is not JSON.");
        }
        if (!reply) continue;
        // Each reply is one line of compact JSON, and a failed write ends the loop with that
        // error.
        if (auto written = output(core::json::dump(*reply) + "\n"); !written)
            co_return core::propagate(written);
    }
}

core::Result<std::string, Error> agent_endpoint(const EnvLookup& env) {
    // An empty value falls back to the default endpoint, just as an unset one does.
    if (auto named = env(platform::ipc::kEndpointVar); named && !named->empty())
        return std::move(*named);
    auto endpoint = platform::ipc::default_endpoint();
    if (!endpoint) {
        return core::fail(
            Error{"no local endpoint for this platform: " + endpoint.error().display()});
    }
    return std::move(endpoint).value();
}

asio::awaitable<core::Result<void, Error>> run() {
    auto endpoint = agent_endpoint([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    });
    if (!endpoint) co_return core::propagate(endpoint);
    McpServer server(std::move(endpoint).value());
    // setvbuf has to come before any read from stdin to take effect.
    std::setvbuf(stdin, nullptr, _IOFBF, 8192);
    LineReader input(read_stdin);
    co_return co_await serve(server, input, write_stdout);
}

const std::string_view kUsage =
    "usage: quorvel-mcp\n"
    "\n"
    "Lets an AI assistant use Quorvel. The assistant's host starts it, writes Model Context\n"
    "Protocol messages to its standard input, one a line, and reads the replies from its\n"
    "standard output; it hands the tool calls to the running quorvel-agent of this user. It\n"
    "takes no arguments. QUORVEL_ENDPOINT names the agent's endpoint, as the agent's\n"
    "assistant.status hands it out; without it, on Linux it finds the agent through the same\n"
    "XDG_RUNTIME_DIR, else the same QUORVEL_DATA_DIR, that the agent was started with.\n";

int main(int argc, const char* const* argv) {
    bool help = false;
    // Arguments are checked in order, and the first unknown one ends the program with 2 even after
    // a help flag: "-h --x" gives 2.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            help = true;
            continue;
        }
        // A host that passes what this program does not know is misconfigured: saying so beats
        // serving on as if the argument meant something.
        std::fprintf(stderr, "quorvel-mcp: unknown argument %s\n\n", argv[i]);
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return 2;
    }
    if (help) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        // A failed flush of the usage turns the exit code into 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return main();
}

int main() {
    platform::console::use_binary_stdio();
    std::optional<asio::io_context> io;
    try {
        // One thread: messages are handled one at a time, and nothing runs beside them.
        io.emplace(1);
    } catch (const std::exception& e) {
        core::fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    std::optional<core::Result<void, Error>> outcome;
    // An exception escaping the loop is fatal; otherwise its result is kept for the exit code
    // below.
    asio::co_spawn(*io, run(), [&](std::exception_ptr e, core::Result<void, Error> r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                core::fatal(std::string("uncaught exception: ") + ex.what());
            } catch (...) {
                core::fatal("uncaught exception of unknown type");
            }
        }
        outcome.emplace(std::move(r));
    });
    io->run();
    // No outcome means run never completed before the context ran out of work.
    if (!outcome || !*outcome) {
        const std::string text = outcome ? outcome->error().text : "the loop did not finish";
        std::fprintf(stderr, "Error: %s\n", text.c_str());
        return 1;
    }
    return 0;
}

}  // namespace quorvel::mcp
