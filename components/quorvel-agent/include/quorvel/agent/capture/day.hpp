#pragma once
// The day model over stored rows: a window's segments clipped to it and grouped into stretches of
// one window. Pure: the caller reads the rows from the store.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/capture/records.hpp"
#include "quorvel/db/activity.hpp"
#include "quorvel/db/entries.hpp"

namespace quorvel::agent {

// Consecutive similar segments of a window.
struct SegmentGroup {
    capture::AppIdentity app;
    std::string title;
    std::optional<std::string> url;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::uint64_t active_ms = 0;
    std::uint64_t segment_count = 0;
    capture::TitleFrom title_from = capture::TitleFrom::None;
};

namespace day {

// How far before a window a segment may start and still be carried into it: the caller reads
// `db::activity::segments_touching(db, from, to, from - kLookBackMs)`.
inline constexpr std::int64_t kLookBackMs = 7'200'000;
// Activity closer than this is filed as one piece.
inline constexpr std::int64_t kActivityJoinMs = 60'000;
// The shortest piece that is filed.
inline constexpr std::int64_t kSmallestPieceMs = 30'000;
// How far before a piece its automatic description looks.
inline constexpr std::int64_t kDescriptionLookBackMs = 225'000;

// [start, end) in Unix ms; empty when start >= end.
struct Interval {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t length() const { return end - start; }
    friend bool operator==(const Interval&, const Interval&) = default;
};

// The entries' spans, a running one ending at `now`, merged where they touch.
std::vector<Interval> busy_intervals(std::span<const db::EntryRow> entries, std::int64_t now);
// Drops empty intervals, sorts by start and merges an interval into the previous one when it
// starts at most `join` after the previous end.
std::vector<Interval> merge_intervals(std::vector<Interval> intervals, std::int64_t join);
// The parts of [a, b) that no interval covers, in order; `merged` is sorted and merged.
std::vector<Interval> gaps(std::int64_t a, std::int64_t b, std::span<const Interval> merged);
// True when no span contains the whole window [a, b).
bool not_covered(std::span<const Interval> spans, std::int64_t a, std::int64_t b);
// The three labels with the most time, equal labels summed, joined by "; ". Ties go to the
// label that sorts first.
std::string top_labels(std::span<const std::pair<std::string, std::int64_t>> pairs);
// `active_ms` scaled by the share of [started_at, ended_at) inside [a, b), saturating.
std::int64_t overlap_ms(std::int64_t started_at, std::int64_t ended_at, std::int64_t active_ms,
                        std::int64_t a, std::int64_t b);

// The label shown for a group: its app, or its app and what was worked on.
std::string group_label(const SegmentGroup& group);
// (label, overlap) of each group, in order, with at least 1 ms of active time in [a, b).
std::vector<std::pair<std::string, std::int64_t>> label_overlaps_next(
    std::span<const SegmentGroup> groups, std::int64_t a, std::int64_t b);
// The automatic description of [from, to): `top_labels` of the groups loaded over
// [from - kDescriptionLookBackMs, to).
std::string auto_description(std::span<const SegmentGroup> groups, std::int64_t from,
                             std::int64_t to);

// The parts of [from, to) with tracked activity that no entry covers yet: the closed segments
// (as `segments_started_in(from - kLookBackMs, to)` reads them) clipped to the window, joined
// across pauses under a minute, minus the entries' busy time; pieces under 30 s are left out.
std::vector<Interval> activity_to_file(std::span<const db::SegmentRow> segments,
                                       std::span<const db::EntryRow> entries, std::int64_t from,
                                       std::int64_t to, std::int64_t now);
// The parts of [from, to) that no entry covers, pieces under 30 s left out.
std::vector<Interval> free_to_file(std::span<const db::EntryRow> entries, std::int64_t from,
                                   std::int64_t to, std::int64_t now);

}  // namespace day

// A stretch to file as confirmed entries.
struct FilingStretch {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::optional<std::string> project_id;
    std::optional<std::string> phase_id;
    std::optional<std::string> description;
    std::string source;
    std::optional<std::string> rule_id;
};

// Clips the rows (as `segments_touching` gives them: closed, each list in order of start) to
// [from, to) and groups consecutive similar ones by the grouping rule (GroupJoin below).
std::vector<SegmentGroup> load_blocks(std::span<const db::SegmentRow> rows, std::int64_t from,
                                      std::int64_t to);

// The times of one of the groups load_blocks makes of the same rows, without its texts.
struct GroupSpan {
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::int64_t active_ms = 0;  // capped as a block's
};

// The words of a title as capture::segment::words gives them (runs of letters and digits longer
// than two bytes, lower-cased), held in one text that keeps its room from title to title.
struct TitleWords {
    std::string text;  // an ASCII title lower-cased, or the words of another one after the other
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each word's place in `text`
    void of(std::string_view title);
    std::string_view word(std::size_t i) const {
        return std::string_view(text).substr(spans[i].first, spans[i].second);
    }
};

// The grouping rule, the one the day's blocks and its totals share: a row joins the group of the
// row before it when it is of the same program (and host, when both have one), at most a minute
// after it, and their titles are alike (a third of their words shared, or no words in either).
// Of the row before, only what the next one is compared with is kept, in buffers kept from row
// to row; a title's words are worked out once, and only where the times allow.
class GroupJoin {
  public:
    // Whether a row, clipped to [start, end), joins the group of the row given before it.
    bool next(std::string_view exe, std::optional<std::string_view> host, std::string_view title,
              std::int64_t start, std::int64_t end);

  private:
    // A text of the row before, copied into room kept from row to row.
    class Kept {
      public:
        void assign(std::string_view text);
        std::string_view view() const { return {data_.get(), size_}; }

      private:
        std::unique_ptr<char[]> data_;
        std::size_t size_ = 0;
        std::size_t room_ = 0;
    };
    // A name of the row before (its program's, its host), kept only to be compared. Up to
    // sixteen bytes it is held exactly by the two words that load it, so neither keeping nor
    // comparing it copies or compares bytes; a longer one is copied.
    class KeptName {
      public:
        void assign(std::string_view text);
        bool same(std::string_view text) const;

      private:
        struct Words {
            std::uint64_t head = 0;
            std::uint64_t tail = 0;
        };
        static Words words_of(std::string_view text);
        std::size_t size_ = 0;
        Words words_;
        Kept long_;
    };
    bool has_prev_ = false;
    KeptName prev_exe_;
    bool prev_has_host_ = false;
    KeptName prev_host_;
    Kept prev_title_;
    std::int64_t prev_end_ = 0;
    TitleWords prev_words_;
    TitleWords words_;  // the row's, kept for its room
    bool have_prev_words_ = false;
};

// What totals need of the groups of a window [from, to), built as the rows are read: the closed
// segments in order of start as `segments_started_in(from - day::kLookBackMs, to)` reads them,
// or the rows of a wider read holding those (the others are passed over). Of a row, only what
// the next one is compared with is kept.
class GroupSpans {
  public:
    GroupSpans(std::int64_t from, std::int64_t to);
    // Whether a row that starts at `started_at` is one of the window's.
    bool holds(std::int64_t started_at) const {
        return started_at >= from_ - day::kLookBackMs && started_at < to_;
    }
    void add(const db::SegmentSpan& row);

    std::int64_t from() const { return from_; }
    std::int64_t to() const { return to_; }
    const std::vector<GroupSpan>& spans() const { return spans_; }
    // The distinct program names (display names, compared exactly) the groups begin with.
    std::size_t app_count() const { return apps_.size(); }

  private:
    // Distinct texts, kept once each: open addressing on a few bytes of each, where a standard
    // set hashed every byte of every group's name.
    class Distinct {
      public:
        void add(std::string_view text);
        std::size_t size() const { return texts_.size(); }

      private:
        std::vector<std::string> texts_;
        std::vector<std::uint32_t> slots_;  // 1 + a text's place, 0 for none
    };
    std::int64_t from_;
    std::int64_t to_;
    std::vector<GroupSpan> spans_;
    std::uint64_t active_ = 0;  // of the last group, before its cap
    Distinct apps_;
    GroupJoin join_;
};
// The same over rows read whole.
GroupSpans group_spans(std::span<const db::SegmentRow> rows, std::int64_t from, std::int64_t to);

}  // namespace quorvel::agent
