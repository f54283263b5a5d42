/*
 * Picks a short heading from text lines read off a window's screen, or decides not to read at all.
 * may_read_screen_text refuses when the option is off, the app is a browser or system window, or
 * the executable stem or display name is on the never-read list. choose_screen_line normalizes
 * each line, discards blank or zero-height ones, and measures the median height of lines with
 * letters. It then takes the tallest line that passes keep_line, and returns it only if it stands
 * out. keep_line rejects UI words, the window's own names, and lines that look like emails, long
 * numbers or amounts.
 */
#include "quorvel/capture/screen_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <quorvel/core/text.hpp>

#include "quorvel/capture/exclusion.hpp"
#include "quorvel/capture/label.hpp"
#include "quorvel/capture/normalize.hpp"
#include "quorvel/capture/segment.hpp"
#include "quorvel/core/ascii.hpp"

namespace quorvel::capture::screen_text {
namespace {

namespace text = core::text;

bool is_digit(char32_t c) {
    return text::is_numeric(c);
}

bool is_currency_sign(char32_t c) {
    return c == U'\u0024' || c == U'\u00A3' || c == U'\u00A5' || c == U'\u20AC' || c == U'\u20B9';
}

bool holds_email(std::u32string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && text::is_white_space(line[i]))
            ++i;
        std::size_t end = i;
        while (end < line.size() && !text::is_white_space(line[end]))
            ++end;
        std::u32string_view word = line.substr(i, end - i);
        while (!word.empty() && !text::is_alphanumeric(word.front()))
            word.remove_prefix(1);
        while (!word.empty() && !text::is_alphanumeric(word.back()))
            word.remove_suffix(1);
        const std::size_t at = word.find(U'@');
        if (at != std::u32string_view::npos && at > 0 &&
            word.find(U'.', at + 1) != std::u32string_view::npos) {
            return true;
        }
        i = end;
    }
    return false;
}

// Telephone and account numbers: more than 6 digits, with blanks and the usual punctuation of
// such numbers inside the run.
bool holds_long_number(std::u32string_view line) {
    auto joins = [](char32_t c) {
        return c == U' ' || c == U'(' || c == U')' || c == U'+' || c == U'-' || c == U'.' ||
               c == U'/';
    };
    std::size_t digits = 0;
    bool in_run = false;
    for (char32_t c : line) {
        if (is_digit(c)) {
            in_run = true;
            // Joiners continue a run only after a digit: "+1 (555) 123-4567" reaches its seventh
            // digit and returns true, while any other character resets the count.
            if (++digits > 6) return true;
        } else if (!(in_run && joins(c))) {
            in_run = false;
            digits = 0;
        }
    }
    return false;
}

bool holds_amount(std::u32string_view line) {
    auto digit_at = [&](std::ptrdiff_t i) {
        return i >= 0 && static_cast<std::size_t>(i) < line.size() &&
               is_digit(line[static_cast<std::size_t>(i)]);
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!is_currency_sign(line[i])) continue;
        const auto at = static_cast<std::ptrdiff_t>(i);
        // A sign within two characters of a digit on either side counts, so both "$ 5" and "5 €"
        // are amounts.
        if (digit_at(at - 1) || digit_at(at - 2) || digit_at(at + 1) || digit_at(at + 2)) {
            return true;
        }
    }
    return false;
}

bool has_letter(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = text::next_char(s, pos);
        if (!c) break;
        if (text::is_alphabetic(*c)) return true;
    }
    return false;
}

}  // namespace

bool keep_line(const LineContext& context, std::string_view line) {
    const std::u32string chars = text::to_u32(line);
    // Lengths are counted in code points, not bytes.
    if (chars.size() < 3 || chars.size() > 80) return false;

    std::size_t letters = 0;
    std::size_t visible = 0;
    for (char32_t c : chars) {
        if (text::is_alphabetic(c)) ++letters;
        if (!text::is_white_space(c)) ++visible;
    }
    // Letters must be at least half the non-blank characters: "Q3 2024" has 1 letter and fails.
    if (letters < 3 || 2 * letters < visible) return false;

    const std::string lowered = text::to_lower(line);
    for (auto word : kUiWords) {
        if (lowered == word) return false;
    }

    for (const std::string* known : {&context.display_name, &context.exe_stem, &context.title}) {
        const std::string normal = normalize(*known);
        // Empty names are skipped; a line equal, ignoring ASCII case, to the app's own name or
        // title adds nothing.
        if (!normal.empty() && core::ascii::iequals(line, normal)) return false;
    }

    if (holds_email(chars)) return false;
    if (holds_long_number(chars)) return false;
    if (holds_amount(chars)) return false;
    return true;
}

bool may_read_screen_text(bool screen_text_on, const Sample& sample) {
    if (!screen_text_on) return false;
    if (label::is_browser(sample.app.exe_name)) return false;
    if (segment::is_system_window(sample.app.exe_name, sample.title)) return false;
    // Any spelling of ".exe" is cut here: a password manager must not slip through on case.
    if (exclusion::is_never_read(exclusion::fold_alnum(exclusion::exe_stem(sample.app.exe_name))) ||
        exclusion::is_never_read(exclusion::fold_alnum(sample.app.display_name))) {
        return false;
    }
    return true;
}

std::optional<std::string> choose_screen_line(std::span<const platform::ScreenLine> lines,
                                              const LineContext& context) {
    struct Line {
        std::string text;
        std::uint32_t top;
        std::uint32_t height;
    };
    std::vector<Line> kept;
    std::vector<std::uint32_t> heights;
    for (const auto& l : lines) {
        std::string line = normalize(l.text);
        if (line.empty() || l.height == 0) continue;
        if (has_letter(line)) heights.push_back(l.height);
        kept.push_back(Line{std::move(line), l.top, l.height});
    }
    if (heights.empty()) return std::nullopt;
    std::sort(heights.begin(), heights.end());
    // With an even count this takes the lower middle: heights 10 and 20 give 10.
    const std::uint32_t median = heights[(heights.size() - 1) / 2];
    const Line* best = nullptr;
    for (const auto& l : kept) {
        if (!keep_line(context, l.text)) continue;
        if (best == nullptr || l.height > best->height ||
            (l.height == best->height && l.top <= best->top)) {
            best = &l;
        }
    }
    if (best == nullptr) return std::nullopt;
    // The choice must be at least 1.2 times the median. With heights 10, 12 and 30 the median is
    // 12 and 30 passes, while a best of 14 would fall short of 14.4 and give nothing.
    if (heights.size() > 1 &&
        static_cast<double>(best->height) < 1.2 * static_cast<double>(median)) {
        return std::nullopt;
    }
    return best->text;
}

}  // namespace quorvel::capture::screen_text
