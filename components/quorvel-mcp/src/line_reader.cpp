/*
 * Splits a byte source into lines, checking that each is UTF-8 and whether it holds only white
 * space, while keeping at most limit + 1 bytes of any line in memory. next pulls 8 KiB pieces from
 * the source as needed and resumes at pos_ and end_ where the previous line stopped. Each piece
 * goes to a Utf8Scan, which carries a character split across pieces over to the next one.
 */
#include "quorvel/mcp/line_reader.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "quorvel/core/text.hpp"

namespace quorvel::mcp {

namespace {

constexpr std::size_t kBufferSize = 8192;

// Checks UTF-8 and white space over a line that arrives in pieces, holding back only the bytes
// of a character cut by a piece boundary.
class Utf8Scan {
  public:
    bool feed(std::string_view piece) {
        std::string work = std::move(carry_);
        work.append(piece);
        std::size_t cut = work.size();
        // Looks back at most three bytes for a lead byte; if its character needs more bytes than
        // are present, they are held back. E.g. a piece ending in E2 82 (two of a three-byte
        // character) is cut before E2, and both bytes are carried.
        for (std::size_t k = 1; k <= 3 && k <= work.size(); ++k) {
            const auto b = static_cast<unsigned char>(work[work.size() - k]);
            if ((b & 0xC0) == 0x80) continue;
            if (b >= 0xC0) {
                const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                if (need > k) cut = work.size() - k;
            }
            break;
        }
        carry_ = work.substr(cut);
        const std::string_view whole(work.data(), cut);
        if (!core::text::is_valid_utf8(whole)) return false;
        std::size_t pos = 0;
        // Once any non-white character is seen the line is not blank, and later pieces skip this
        // loop.
        while (blank_) {
            auto c = core::text::next_char(whole, pos);
            if (!c) break;
            if (!core::text::is_white_space(*c)) blank_ = false;
        }
        return true;
    }
    // A character left unfinished at the end of the line is not UTF-8.
    bool finish() const { return carry_.empty(); }
    bool blank() const { return blank_; }

  private:
    std::string carry_;
    bool blank_ = true;
};

}  // namespace

LineReader::LineReader(Source source, std::size_t limit)
    : source_(std::move(source)), limit_(limit), buffer_(kBufferSize) {}

core::Result<std::optional<Line>, std::string> LineReader::next() {
    Line line;
    Utf8Scan scan;
    bool started = false;
    bool ended = false;  // by "\n"
    char last = 0;
    // One byte past the limit is kept, so that an over-long line stays distinguishable from one of
    // exactly limit bytes; length keeps the true count.
    const std::size_t keep = limit_ + 1;
    while (!ended) {
        if (pos_ == end_) {
            std::error_code ec;
            const std::size_t n = source_(std::span<char>(buffer_.data(), buffer_.size()), ec);
            if (ec)
                return core::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
            // At end of input a partial line is still returned, but without the \r strip below.
            if (n == 0) break;
            pos_ = 0;
            end_ = std::min(n, buffer_.size());
        }
        started = true;
        const char* from = buffer_.data() + pos_;
        const char* to = buffer_.data() + end_;
        const char* nl = std::find(from, to, '\n');
        const std::string_view piece(from, static_cast<std::size_t>(nl - from));
        if (!scan.feed(piece)) return core::fail(std::string(kNotUtf8));
        // Past the limit only the count goes on, so one huge line cannot exhaust memory.
        if (line.text.size() < keep)
            line.text.append(piece.substr(0, std::min(piece.size(), keep - line.text.size())));
        line.length += piece.size();
        if (!piece.empty()) last = piece.back();
        if (nl != to) {
            ended = true;
            pos_ = static_cast<std::size_t>(nl - buffer_.data()) + 1;
        } else {
            pos_ = end_;
        }
    }
    // Nothing read since the last line ended means the input is over.
    if (!started) return std::optional<Line>();
    if (!scan.finish()) return core::fail(std::string(kNotUtf8));
    // last survives across pieces, so a \r read just before a piece that starts with \n is still
    // stripped. The \r leaves the text only when the text is whole: "abc\r" gives text "abc" and
    // length 3.
    if (ended && last == '\r') {
        if (line.text.size() == line.length) line.text.pop_back();
        --line.length;
    }
    line.blank = scan.blank();
    return std::optional<Line>(std::move(line));
}

}  // namespace quorvel::mcp
