// The time_summary tool: totals over local days with ready-made notes, so an assistant quotes
// figures rather than adding them up itself.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/rules/assistant.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::assistant {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Span limits, in days between the first and the last day.
constexpr std::int64_t kMostDays = 366;
// A day by day breakdown is refused at a span of 93 or more, so it covers at most 93 calendar
// days. kMostDays works the same way, allowing up to 366 days.
constexpr std::int64_t kMostDayByDay = 93;
// Unfiled time is worked out only for spans below 31, that is, at most 31 calendar days.
constexpr std::int64_t kUnfiledDays = 31;
// How many names a refusal quotes before it points to list_projects.
constexpr std::size_t kNamesListed = 25;

constexpr std::string_view kOutOfRange = "that date is out of range";

// first and last are both included, and first is never after last.
struct Range {
    LocalDate first;
    LocalDate last;
    std::string label;
};

// A date the calendar and the store can both hold.
bool in_calendar(LocalDate d) {
    // Besides the year limits, d.ok() rejects impossible days such as a 30 February.
    return d.ok() && d.year() >= std::chrono::year(0) && d.year() <= std::chrono::year(9999);
}

// Goes through sys_days, so month and year ends are crossed correctly. For example, the last day
// of January plus 1 is the first of February.
LocalDate plus_days(LocalDate d, std::int64_t n) {
    return LocalDate(sys_days(d) + days(n));
}

LocalDate monday_of(LocalDate d) {
    const std::chrono::weekday wd{sys_days(d)};
    // ISO encoding runs from Monday as 1 to Sunday as 7. A Thursday, encoded 4, steps back 3 days,
    // and a Monday stays put.
    return plus_days(d, -static_cast<std::int64_t>(wd.iso_encoding() - 1));
}

std::string period_label(std::string_view word, LocalDate first, LocalDate last) {
    // A single day reads "Word (date)"; a longer range reads "Word (first to last)".
    if (first == last) return fmt::format("{} ({})", word, short_date(first));
    return fmt::format("{} ({} to {})", word, short_date(first), short_date(last));
}

// The range of a period word; none for a word Quorvel does not know.
std::optional<Range> period_range(std::string_view word, LocalDate today) {
    using namespace std::chrono;
    // Weeks run Monday to Sunday, so this_week can include days after today.
    const LocalDate monday = monday_of(today);
    const year_month this_month{today.year(), today.month()};
    const LocalDate month_start = this_month / 1;
    auto make = [](LocalDate first, LocalDate last, std::string_view label) {
        return Range{first, last, period_label(label, first, last)};
    };
    if (word == "today") return make(today, today, "Today");
    if (word == "yesterday") {
        const LocalDate y = plus_days(today, -1);
        return make(y, y, "Yesterday");
    }
    if (word == "this_week") return make(monday, plus_days(monday, 6), "This week");
    if (word == "last_week") return make(plus_days(monday, -7), plus_days(monday, -1), "Last week");
    if (word == "this_month") {
        // The month ends the day before the first of next month, so February and 30-day months
        // come out right.
        return make(month_start, plus_days(LocalDate((this_month + months(1)) / 1), -1),
                    "This month");
    }
    if (word == "last_month")
        return make(LocalDate((this_month - months(1)) / 1), plus_days(month_start, -1),
                    "Last month");
    // Today counts as one of the seven days: six days back through today.
    if (word == "last_7_days") return make(plus_days(today, -6), today, "The last 7 days");
    if (word == "last_30_days") return make(plus_days(today, -29), today, "The last 30 days");
    if (word == "this_year")
        return make(today.year() / January / 1, today.year() / December / 31, "This year");
    return std::nullopt;
}

// The names, byte-sorted and without repeats, quoted, at most 25 and a pointer to the rest.
std::string name_list(std::vector<std::string> names) {
    // Sorting first puts repeats next to each other, which std::unique needs to remove them all.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i) {
        if (i > 0) out += ", ";
        out += '"' + names[i] + '"';
    }
    // For example, 30 distinct names give the first 25 in byte order, then "and more".
    if (names.size() > kNamesListed) out += " and more (see list_projects)";
    return out;
}

Refusal no_such(std::string_view what, std::string_view asked, std::vector<std::string> names) {
    return Refusal{fmt::format("There is no {} called \"{}\". The {}s are: {}.", what, asked, what,
                               name_list(std::move(names)))};
}

using handlers::TimedEntry;

// Billable entries with a project, rounded per project, stage and day.
std::int64_t billed_ms(const std::vector<const TimedEntry*>& entries, Rounding rounding) {
    std::vector<const TimedEntry*> billable;
    for (const auto* e : entries) {
        // Non-billable entries and entries with no project are dropped before rounding, so they
        // never add to billsAsHours.
        if (e->billable && e->project_id) billable.push_back(e);
    }
    return handlers::rounded_groups_ms(billable, rounding);
}

// `extra` is one more key for the answer, either client or date. `entries` is kept so billed
// rounding can run per group.
struct Group {
    std::string name;
    std::optional<std::pair<std::string, Value>> extra;
    Totals totals;
    std::vector<const TimedEntry*> entries;
};

// The totals and the entry list are kept in step, so billsAsHours covers exactly the time counted
// in the totals.
void add_to(Group& g, const TimedEntry* e) {
    g.totals.add(*e);
    g.entries.push_back(e);
}

}  // namespace

// Saturating adds pin huge sums at the int64 limit instead of wrapping. count includes entries of
// zero length.
void Totals::add(const handlers::TimedEntry& entry) {
    total_ms = core::sat_add(total_ms, entry.duration_ms);
    if (entry.billable) billable_ms = core::sat_add(billable_ms, entry.duration_ms);
    ++count;
}

double hours(std::int64_t ms) {
    // Zero or negative time reads as 0.0.
    if (ms < 1) return 0.0;
    // In hundredths, whole numbers only: a half rounds away from zero without float error.
    const std::int64_t hundredths = core::sat_add(ms, 18'000) / 36'000;
    // 36,000 ms is a hundredth of an hour and 18,000 ms is half of one. For example, 5,400,000 ms
    // gives 5,418,000 / 36,000 = 150, which reads 1.50, and exactly 18,000 ms rounds up to 0.01.
    return static_cast<double>(hundredths) / 100.0;
}

std::string short_date(LocalDate date) {
    static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                              "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::weekday wd{sys_days(date)};
    // Gives the weekday, the day number, the month abbreviation and the year, for example "Mon 3
    // Jun 2024"; the ISO weekday minus 1 indexes kDays.
    return fmt::format(
        "{} {} {} {}", kDays[wd.iso_encoding() - 1], static_cast<unsigned>(date.day()),
        kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
}

Value summary_groups(std::string_view name,
                     const std::optional<std::pair<std::string, Value>>& extra,
                     const Totals& totals, std::int64_t overall_ms, Rounding rounding,
                     const std::vector<const TimedEntry*>& entries) {
    Value share;
    // The share is a whole percent, truncated: 1 hour of 3 gives 33%. It is null when the overall
    // total is zero. sat_mul keeps total_ms × 100 from overflowing.
    if (overall_ms >= 1)
        share = fmt::format("{}%", core::sat_mul(totals.total_ms, 100) / overall_ms);
    Value g{{"name", std::string(name)},
            {"hours", hours(totals.total_ms)},
            {"duration", duration_words(totals.total_ms)},
            {"billableHours", hours(totals.billable_ms)},
            {"entries", totals.count},
            {"shareOfTotal", std::move(share)}};
    if (extra) g[extra->first] = extra->second;
    // billsAsHours appears only when rounding is on, so its absence means bills match the real
    // hours.
    if (rounding.enabled()) g["billsAsHours"] = hours(billed_ms(entries, rounding));
    return g;
}

namespace {

// A step's value, or what the tool answers instead.
template <class T>
using Step = core::Result<T, ToolOutcome>;

using IdSet = std::set<std::string, std::less<>>;

// What a call asks for, checked.
struct Asked {
    Range range;
    std::int64_t span = 0;  // days between the first and the last day
    std::string grouping;
    // The filter text is kept as given and compared after folding.
    std::optional<std::string> project;
    std::optional<std::string> client;
    std::optional<bool> billable;

    // A billable filter of false also counts as filtered.
    bool filtered() const { return project || client || billable; }
};

// What the store holds for the range.
struct Rows {
    std::vector<TimedEntry> entries;
    std::vector<db::ProjectListRow> projects;
    std::map<std::string, std::string, std::less<>> clients;  // id to name
    // Read in the same store hold as the entries and projects.
    Rounding rounding;
};

// Projects and their clients' names by id, over rows that outlive it.
class Names {
  public:
    // Keeps pointers into rows.projects and a reference to rows.clients, so `rows` must outlive
    // this object and must not change after it is built. For a repeated project id, emplace keeps
    // the first.
    explicit Names(const Rows& rows) : clients_(rows.clients) {
        for (const auto& p : rows.projects)
            projects_.emplace(p.id, &p);
    }

    const db::ProjectListRow* project(const std::optional<std::string>& id) const {
        if (!id) return nullptr;
        auto p = projects_.find(*id);
        return p == projects_.end() ? nullptr : p->second;
    }

    // Empty when the project is unknown, has no client, or its client id is not among the clients
    // read.
    std::optional<std::string> client_of(const std::optional<std::string>& project_id) const {
        const auto* p = project(project_id);
        if (!p || !p->client_id) return std::nullopt;
        auto c = clients_.find(*p->client_id);
        if (c == clients_.end()) return std::nullopt;
        return c->second;
    }

  private:
    std::map<std::string, const db::ProjectListRow*, std::less<>> projects_;
    const std::map<std::string, std::string, std::less<>>& clients_;
};

// The entries the filters keep, and their totals.
struct Selection {
    // Points into Rows::entries, which must outlive the selection.
    std::vector<const TimedEntry*> kept;
    Totals overall;
};

// --- reading the arguments ---

Step<Range> dated_range(const std::string& from, const std::optional<std::string>& to) {
    auto not_a_date = [](const std::string& text) {
        return Refusal{fmt::format("\"{}\" is not a date. Dates are written YYYY-MM-DD.", text)};
    };
    const auto first = parse_day(from);
    if (!first) return core::fail(not_a_date(from));
    LocalDate last = *first;
    if (to) {
        const auto parsed = parse_day(*to);
        if (!parsed) return core::fail(not_a_date(*to));
        last = *parsed;
    }
    Range range;
    // A `from` later than `to` gives the same range as the two swapped. With no `to`, the range is
    // the single `from` day.
    range.first = std::min(*first, last);
    range.last = std::max(*first, last);
    range.label = fmt::format("{} to {}", short_date(range.first), short_date(range.last));
    return range;
}

// A period word, or `from` and `to`, or this week when neither is given.
Step<Range> asked_range(const Value& arguments, LocalDate today) {
    auto period = text_arg(arguments, "period");
    if (!period) return core::propagate(period);
    auto from = text_arg(arguments, "from");
    if (!from) return core::propagate(from);
    auto to = text_arg(arguments, "to");
    if (!to) return core::propagate(to);
    // `period` together with either date is refused, even when the two would agree.
    if (*period && (*from || *to))
        return core::fail(Refusal{"Give either `period` or `from` and `to`, not both."});

    if (*period) {
        auto known = period_range(**period, today);
        if (!known) {
            return core::fail(Refusal{fmt::format(
                "\"{}\" is not a period Quorvel knows. Use one of: today, yesterday, this_week, "
                "last_week, this_month, last_month, last_7_days, last_30_days, this_year, or give "
                "`from` and `to`.",
                **period)});
        }
        return std::move(*known);
    }
    if (!*from) {
        if (*to) return core::fail(Refusal{"`to` needs a `from`."});
        // Neither given means this week. this_week is a known word, so the optional is always set
        // here.
        return *period_range("this_week", today);
    }
    return dated_range(**from, *to);
}

// The days between the range's first and last day, for a range the calendar holds.
Step<std::int64_t> range_span(const Range& range) {
    // The day after last is checked because read_rows uses it as the end of its window.
    const LocalDate after_last = plus_days(range.last, 1);
    if (!in_calendar(range.first) || !in_calendar(range.last) || !in_calendar(after_last))
        return core::fail(Refusal{std::string(kOutOfRange)});
    // A single day has span 0. A span of 365, which is 366 days, passes; 366 is refused.
    const std::int64_t span = (sys_days(range.last) - sys_days(range.first)).count();
    if (span >= kMostDays)
        return core::fail(Refusal{fmt::format("Ask for {} days or fewer at a time.", kMostDays)});
    return span;
}

Step<std::string> asked_grouping(const Value& arguments, std::int64_t span) {
    auto group_arg = text_arg(arguments, "group_by");
    if (!group_arg) return core::propagate(group_arg);
    // group_by is read without regard to case and defaults to project.
    std::string grouping = *group_arg ? core::text::to_lower(**group_arg) : "project";
    if (grouping != "project" && grouping != "client" && grouping != "day" && grouping != "week" &&
        grouping != "none")
        return core::fail(Refusal{"`group_by` has to be project, client, day, week or none."});
    if (grouping == "day" && span >= kMostDayByDay) {
        return core::fail(Refusal{fmt::format(
            "A day by day breakdown is limited to {} days. Group by week, or ask for a shorter "
            "range.",
            kMostDayByDay)});
    }
    return grouping;
}

// Reads the project, client and billable filters into `asked`.
Step<void> asked_filters(const Value& arguments, Asked& asked) {
    auto project = text_arg(arguments, "project");
    if (!project) return core::propagate(project);
    auto client = text_arg(arguments, "client");
    if (!client) return core::propagate(client);
    auto billable = bool_arg(arguments, "billable");
    if (!billable) return core::propagate(billable);
    asked.project = std::move(project).value();
    asked.client = std::move(client).value();
    // A missing billable argument leaves the filter empty, so both kinds of entry are kept.
    asked.billable = *billable;
    return {};
}

// Checks run in order: range, span, grouping (which needs the span), then filters. The first
// refusal is the answer, so a bad date is reported before a bad group_by.
Step<Asked> read_asked(const Value& arguments, LocalDate today) {
    Asked asked;
    auto range = asked_range(arguments, today);
    if (!range) return core::propagate(range);
    asked.range = std::move(range).value();
    auto span = range_span(asked.range);
    if (!span) return core::propagate(span);
    asked.span = *span;
    auto grouping = asked_grouping(arguments, asked.span);
    if (!grouping) return core::propagate(grouping);
    asked.grouping = std::move(grouping).value();
    if (auto r = asked_filters(arguments, asked); !r) return core::propagate(r);
    return asked;
}

// --- the store ---

Failure store_failure(const db::DbError& e) {
    // A store error becomes a Failure, not a Refusal.
    return Failure{db::to_core(e).text()};
}

// The range's entries, every project and client, and the rounding, under one hold.
Step<Rows> read_rows(State& state, const Range& range, std::int64_t now) {
    // The window is half open, from the start of the first day to the start of the day after the
    // last.
    const std::int64_t window_from = day_bounds(range.first).first;
    const std::int64_t window_to = day_bounds(plus_days(range.last, 1)).first;
    Rows rows;
    auto s = state.read();
    auto read = handlers::project_totals(s.db(), window_from, window_to, now);
    if (!read) return core::fail(store_failure(read.error()));
    rows.entries = std::move(read).value();
    auto listed = db::projects::project_list(s.db());
    if (!listed) return core::fail(store_failure(listed.error()));
    rows.projects = std::move(listed).value();
    auto client_rows = db::projects::clients(s.db());
    if (!client_rows) return core::fail(store_failure(client_rows.error()));
    // If a client id repeats, emplace keeps the first name; the row's strings are moved out.
    for (auto& c : *client_rows)
        rows.clients.emplace(std::move(c.id), std::move(c.name));
    // The rounding setting is read with no error path.
    rows.rounding = rounding::read_setting(s.db());
    return rows;
}

// --- filtering ---

Step<IdSet> projects_named(const std::string& project, const Rows& rows) {
    // Every project whose folded name matches is kept, so two projects with the same name are both
    // counted. Every project's name is collected for the refusal.
    const std::string folded = core::text::fold(project);
    IdSet ids;
    std::vector<std::string> names;
    for (const auto& p : rows.projects) {
        names.push_back(p.name);
        if (core::text::fold(p.name) == folded) ids.insert(p.id);
    }
    if (ids.empty()) return core::fail(no_such("project", project, std::move(names)));
    return ids;
}

// A client is found only through a project that names it. A client with no projects is refused
// even though its name shows in the list of clients the refusal gives.
Step<IdSet> projects_of_client(const std::string& client, const Rows& rows, const Names& names) {
    const std::string folded = core::text::fold(client);
    IdSet ids;
    for (const auto& p : rows.projects) {
        auto name = names.client_of(p.id);
        if (name && core::text::fold(*name) == folded) ids.insert(p.id);
    }
    if (ids.empty()) {
        std::vector<std::string> client_names;
        for (const auto& [id, name] : rows.clients)
            client_names.push_back(name);
        return core::fail(no_such("client", client, std::move(client_names)));
    }
    return ids;
}

// The projects the project and client filters leave; none when neither is given.
Step<std::optional<IdSet>> allowed_projects(const Asked& asked, const Rows& rows,
                                            const Names& names) {
    std::optional<IdSet> allowed;
    if (asked.project) {
        auto ids = projects_named(*asked.project, rows);
        if (!ids) return core::propagate(ids);
        allowed = std::move(ids).value();
    }
    if (asked.client) {
        auto ids = projects_of_client(*asked.client, rows, names);
        if (!ids) return core::propagate(ids);
        // With both filters, only projects in both sets remain. An empty result is not refused and
        // simply leaves no entries.
        if (allowed) {
            IdSet both;
            for (const auto& id : *ids) {
                if (allowed->count(id)) both.insert(id);
            }
            allowed = std::move(both);
        } else {
            allowed = std::move(ids).value();
        }
    }
    return allowed;
}

Selection select_entries(const std::vector<TimedEntry>& entries,
                         const std::optional<IdSet>& allowed, std::optional<bool> billable) {
    Selection out;
    for (const auto& e : entries) {
        // Once a project or client filter is set, entries with no project are dropped.
        if (allowed && (!e.project_id || !allowed->count(*e.project_id))) continue;
        if (billable && e.billable != *billable) continue;
        out.kept.push_back(&e);
        // The overall totals cover only the kept entries, so shares are of the filtered time.
        out.overall.add(e);
    }
    return out;
}

// --- grouping ---

template <class Key>
std::vector<Group> largest_first(std::map<Key, Group> by_key) {
    std::vector<Group> groups;
    for (auto& [key, g] : by_key)
        groups.push_back(std::move(g));
    // stable_sort keeps the map's key order among equal totals. An empty optional key, the group
    // with no project or no client, sorts ahead of any value.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return a.totals.total_ms > b.totals.total_ms;
    });
    return groups;
}

std::vector<Group> by_project(const std::vector<const TimedEntry*>& kept, const Names& names) {
    std::map<std::optional<std::string>, Group> by_key;
    for (const auto* e : kept) {
        // The name and client are set once, at the first entry for a key. Each unknown project id
        // gets its own group, and all of them are named "(no project yet)".
        auto [it, added] = by_key.try_emplace(e->project_id);
        if (added) {
            const auto* known = names.project(e->project_id);
            it->second.name = known ? known->name : "(no project yet)";
            const auto c = names.client_of(e->project_id);
            it->second.extra.emplace("client", c ? Value(*c) : Value());
        }
        add_to(it->second, e);
    }
    return largest_first(std::move(by_key));
}

std::vector<Group> by_client(const std::vector<const TimedEntry*>& kept, const Names& names) {
    std::map<std::optional<std::string>, Group> by_key;
    for (const auto* e : kept) {
        const auto c = names.client_of(e->project_id);
        // The key is the client's name, not its id, so two clients with the same name merge into
        // one group.
        auto [it, added] = by_key.try_emplace(c);
        if (added) it->second.name = c.value_or("(no client)");
        add_to(it->second, e);
    }
    return largest_first(std::move(by_key));
}

// By local day or by the week's Monday, oldest first.
Step<std::vector<Group>> by_date(const std::vector<const TimedEntry*>& kept, bool by_week) {
    std::map<std::int64_t, Group> by_day;
    for (const auto* e : kept) {
        // An entry counts wholly on the local day it started, even if it runs past midnight.
        LocalDate d = local_date(e->started_at);
        if (by_week) d = monday_of(d);
        // One entry dated outside the calendar refuses the whole answer.
        if (!in_calendar(d)) return core::fail(Refusal{std::string(kOutOfRange)});
        // The key is the day's count since the epoch, so the map walks the days in date order.
        auto [it, added] = by_day.try_emplace(sys_days(d).time_since_epoch().count());
        if (added) {
            it->second.name = by_week ? "Week of " + short_date(d) : short_date(d);
            it->second.extra.emplace("date", format_date(d));
        }
        add_to(it->second, e);
    }
    std::vector<Group> groups;
    // Groups keep date order, not size order as largest_first would give.
    for (auto& [key, g] : by_day)
        groups.push_back(std::move(g));
    return groups;
}

Step<std::vector<Group>> group_entries(std::string_view grouping,
                                       const std::vector<const TimedEntry*>& kept,
                                       const Names& names) {
    if (grouping == "project") return by_project(kept, names);
    if (grouping == "client") return by_client(kept, names);
    if (grouping == "day" || grouping == "week") return by_date(kept, grouping == "week");
    // Only "none" reaches here, since asked_grouping accepts nothing else, and it gives no groups.
    return std::vector<Group>{};
}

// --- the notes ---

// The captured time no entry holds, over short unfiltered ranges only.
Step<std::optional<std::int64_t>> unfiled_total(State& state, const Asked& asked) {
    // An empty result means the unfiled time was not worked out. notes_of uses that to add the
    // limit note when the call has no filters.
    if (asked.filtered() || asked.span >= kUnfiledDays) return std::optional<std::int64_t>();
    // Every day of the range from one read of the store.
    std::vector<handlers::Window> windows;
    // Gives one window per local day, including the last day.
    for (LocalDate d = asked.range.first; d <= asked.range.last; d = plus_days(d, 1)) {
        const auto [start, end] = day_bounds(d);
        windows.push_back(handlers::Window{start, end});
    }
    auto totals = handlers::days_totals(state, windows);
    if (!totals) return core::fail(Failure{totals.error().text()});
    std::int64_t sum = 0;
    for (const auto& t : *totals)
        sum = core::sat_add(sum, t.unfiled_ms);
    return std::optional<std::int64_t>(sum);
}

// The running timer's note, when the range holds today and a timer runs.
Step<std::optional<std::string>> timer_note(State& state, const Range& range, LocalDate today,
                                            std::int64_t now, const Names& names) {
    // A timer is mentioned only when the range includes today.
    if (!(range.first <= today && today <= range.last)) return std::optional<std::string>();
    auto timer = state.running_timer();
    if (!timer) return core::fail(store_failure(timer.error()));
    // No timer running means no note.
    if (!*timer) return std::optional<std::string>();
    std::string name = "no project yet";
    // A timer with no project, or one whose project is not in the list, reads "no project yet".
    if (const auto* p = names.project((*timer)->project_id)) name = p->name;
    return std::optional<std::string>(
        fmt::format("A timer is running ({}, {} so far). It is counted up to now.", name,
                    duration_words(core::sat_sub(now, (*timer)->started_at))));
}

Value notes_of(const std::optional<std::string>& timer, const std::optional<std::int64_t>& unfiled,
               Rounding rounding, bool filtered) {
    Value notes = Value::array();
    if (timer) notes.push_back(*timer);
    // Less than a minute of unfiled time is not mentioned.
    if (unfiled && *unfiled >= 60'000) {
        notes.push_back(
            fmt::format("{} was captured but is not filed to any project yet, so it is not in the "
                        "totals above.",
                        duration_words(*unfiled)));
    }
    if (rounding.enabled()) {
        notes.push_back(fmt::format(
            "Rounding is on in Quorvel ({} minute steps, per project per day). `hours` is the real "
            "tracked time; `billsAsHours` is what billable time bills as.",
            rounding.step()));
    }
    // Reached only when the range was too long, because unfiled_total skips only for filters or
    // length.
    if (!unfiled && !filtered) {
        notes.push_back(fmt::format(
            "Unfiled time is only worked out for ranges of {} days or fewer.", kUnfiledDays));
    }
    return notes;
}

// --- the answer ---

Value total_value(const Selection& selection, Rounding rounding) {
    const Totals& overall = selection.overall;
    Value total{{"hours", hours(overall.total_ms)},
                {"duration", duration_words(overall.total_ms)},
                {"billableHours", hours(overall.billable_ms)},
                {"nonBillableHours", hours(core::sat_sub(overall.total_ms, overall.billable_ms))},
                {"entries", overall.count}};
    if (rounding.enabled()) total["billsAsHours"] = hours(billed_ms(selection.kept, rounding));
    return total;
}

Value group_values(const std::vector<Group>& groups, std::int64_t overall_ms, Rounding rounding) {
    Value out = Value::array();
    for (const auto& g : groups)
        out.push_back(summary_groups(g.name, g.extra, g.totals, overall_ms, rounding, g.entries));
    return out;
}

// The filters as the answer's `filteredBy` and as the words of the log line.
std::pair<Value, std::string> filters_of(const Asked& asked) {
    Value by = Value::object();
    std::string words;
    // Joins the parts with ", ", with no separator before the first.
    auto add = [&words](const std::string& word) { words += (words.empty() ? "" : ", ") + word; };
    if (asked.project) {
        by["project"] = *asked.project;
        add("project " + *asked.project);
    }
    if (asked.client) {
        by["client"] = *asked.client;
        add("client " + *asked.client);
    }
    if (asked.billable) {
        by["billable"] = *asked.billable;
        add(*asked.billable ? "billable only" : "non-billable only");
    }
    return {std::move(by), std::move(words)};
}

Answer summary_answer(const State& state, const Asked& asked, LocalDate today,
                      const Selection& selection, const std::vector<Group>& groups,
                      const std::optional<std::int64_t>& unfiled, Value notes, Rounding rounding) {
    const Range& range = asked.range;
    Value result{{"range",
                  {{"label", range.label},
                   {"from", format_date(range.first)},
                   {"to", format_date(range.last)}}},
                 {"today", format_date(today)},
                 {"timezone", state.time_zone_name()},
                 {"total", total_value(selection, rounding)},
                 {"groupedBy", asked.grouping},
                 {"groups", group_values(groups, selection.overall.total_ms, rounding)},
                 {"unfiled", unfiled ? Value{{"hours", hours(*unfiled)},
                                             {"duration", duration_words(*unfiled)}}
                                     : Value()},
                 {"notes", std::move(notes)}};
    auto [filtered_by, filters] = filters_of(asked);
    // filteredBy is present only when some filter was given.
    if (asked.filtered()) result["filteredBy"] = std::move(filtered_by);
    // The log line reads "Hours for <label>, by <grouping>: <duration> in all", with the filter
    // words in brackets when there are any; grouping none leaves out the "by" part.
    std::string summary = fmt::format(
        "Hours for {}{}: {} in all{}", range.label,
        asked.grouping == "none" ? std::string() : ", by " + asked.grouping,
        duration_words(selection.overall.total_ms), filters.empty() ? "" : " (" + filters + ")");
    return Answer{std::move(result), std::move(summary)};
}

}  // namespace

// Reads and checks the arguments first, then the store in one hold, then filters and groups. The
// unfiled total and the timer come from separate reads after that. Any refusal or failure is
// returned at once as the tool's answer.
ToolOutcome time_summary(State& state, const Value& arguments) {
    const std::int64_t now = state.now_ms();
    const LocalDate today = local_date(now);
    auto asked = read_asked(arguments, today);
    if (!asked) return std::move(asked).error();
    auto rows = read_rows(state, asked->range, now);
    if (!rows) return std::move(rows).error();
    const Names names(*rows);

    auto allowed = allowed_projects(*asked, *rows, names);
    if (!allowed) return std::move(allowed).error();
    // `selection` points into rows->entries, so `rows` stays alive until the answer is built.
    const Selection selection = select_entries(rows->entries, *allowed, asked->billable);
    auto groups = group_entries(asked->grouping, selection.kept, names);
    if (!groups) return std::move(groups).error();

    // Runs after grouping, so a grouping refusal is returned before the day totals are read.
    auto unfiled = unfiled_total(state, *asked);
    if (!unfiled) return std::move(unfiled).error();
    auto timer = timer_note(state, asked->range, today, now, names);
    if (!timer) return std::move(timer).error();
    Value notes = notes_of(*timer, *unfiled, rows->rounding, asked->filtered());
    return summary_answer(state, *asked, today, selection, *groups, *unfiled, std::move(notes),
                          rows->rounding);
}

}  // namespace quorvel::agent::assistant
