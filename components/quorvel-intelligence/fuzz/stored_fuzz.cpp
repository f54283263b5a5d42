// Fuzzes the reader of a stored matcher: the text of a `matcher_json` column or of a `matcher`
// sent over the pipe. What it reads must write back and read again the same, and must describe
// and match without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/core/text.hpp"
#include "quorvel/intelligence/features.hpp"
#include "quorvel/intelligence/rules.hpp"
#include "quorvel/intelligence/stored.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::intelligence;

Context context(std::string exe, std::string display, std::string title, const char* host) {
    namespace text = core::text;
    Context c;
    c.instant = 1'700'000'000'000;
    c.exe_lower = text::to_lower(exe);
    c.exe = std::move(exe);
    c.display = std::string(text::trim(display));
    c.display_lower = text::to_lower(c.display);
    c.title_words = title_words(title);
    c.title = collapse_spaces(title);
    c.title_lower = text::to_lower(c.title);
    if (host) c.host = text::to_lower(host);
    return c;
}

const Context& with_site() {
    static const Context c =
        context("Code.exe", "Visual Studio Code", "budget  Q3 - Äpfel", "intranet.example");
    return c;
}

const Context& without_site() {
    static const Context c = context("excel", "", "", nullptr);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = Stored::from_json(text);
    if (!read) {
        if (read.error().text().empty()) __builtin_trap();
        return 0;
    }
    auto written = Stored::to_json(*read);
    if (!written) __builtin_trap();
    auto again = Stored::from_json(*written);
    if (!again || !(*again == *read)) __builtin_trap();
    (void)read->describe();
    (void)read->matches(with_site());
    (void)read->matches(without_site());
    Rule rule;
    rule.id = "r";
    rule.project_id = "p";
    rule.matcher = std::move(*read);
    const RuleSet set({rule});
    (void)set.classify(with_site());
    return 0;
}
