// The time_summary tool: totals over local days with ready-made notes, so an assistant quotes
// figures rather than adding them up itself.
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "quorvel/agent/assistant.hpp"
#include "quorvel/agent/timeline.hpp"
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
constexpr std::int64_t kMostDayByDay = 93;
constexpr std::int64_t kUnfiledDays = 31;
constexpr std::size_t kNamesListed = 25;

constexpr std::string_view kOutOfRange = "that date is out of range";

struct Range {
    LocalDate first;
    LocalDate last;
    std::string label;
};

// A date the calendar and the store can both hold.
bool in_calendar(LocalDate d) {
    return d.ok() && d.year() >= std::chrono::year(0) && d.year() <= std::chrono::year(9999);
}

LocalDate plus_days(LocalDate d, std::int64_t n) {
    return LocalDate(sys_days(d) + days(n));
}

LocalDate monday_of(LocalDate d) {
    const std::chrono::weekday wd{sys_days(d)};
    return plus_days(d, -static_cast<std::int64_t>(wd.iso_encoding() - 1));
}

std::string period_label(std::string_view word, LocalDate first, LocalDate last) {
    if (first == last) return fmt::format("{} ({})", word, short_date(first));
    return fmt::format("{} ({} to {})", word, short_date(first), short_date(last));
}

// The range of a period word; none for a word Quorvel does not know.
std::optional<Range> period_range(std::string_view word, LocalDate today) {
    using namespace std::chrono;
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
        return make(month_start, plus_days(LocalDate((this_month + months(1)) / 1), -1),
                    "This month");
    }
    if (word == "last_month")
        return make(LocalDate((this_month - months(1)) / 1), plus_days(month_start, -1),
                    "Last month");
    if (word == "last_7_days") return make(plus_days(today, -6), today, "The last 7 days");
    if (word == "last_30_days") return make(plus_days(today, -29), today, "The last 30 days");
    if (word == "this_year")
        return make(today.year() / January / 1, today.year() / December / 31, "This year");
    return std::nullopt;
}

// The names, byte-sorted and without repeats, quoted, at most 25 and a pointer to the rest.
std::string name_list(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < kNamesListed; ++i) {
        if (i > 0) out += ", ";
        out += '"' + names[i] + '"';
    }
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
        if (e->billable && e->project_id) billable.push_back(e);
    }
    return handlers::rounded_groups_ms(billable, rounding);
}

struct Group {
    std::string name;
    std::optional<std::pair<std::string, Value>> extra;
    Totals totals;
    std::vector<const TimedEntry*> entries;
};

void add_to(Group& g, const TimedEntry* e) {
    g.totals.add(*e);
    g.entries.push_back(e);
}

}  // namespace

void Totals::add(const handlers::TimedEntry& entry) {
    total_ms = core::sat_add(total_ms, entry.duration_ms);
    if (entry.billable) billable_ms = core::sat_add(billable_ms, entry.duration_ms);
    ++count;
}

double hours(std::int64_t ms) {
    if (ms < 1) return 0.0;
    // In hundredths, whole numbers only: a half rounds away from zero without float error.
    const std::int64_t hundredths = core::sat_add(ms, 18'000) / 36'000;
    return static_cast<double>(hundredths) / 100.0;
}

std::string short_date(LocalDate date) {
    static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                              "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::chrono::weekday wd{sys_days(date)};
    return fmt::format(
        "{} {} {} {}", kDays[wd.iso_encoding() - 1], static_cast<unsigned>(date.day()),
        kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
}

Value summary_groups(std::string_view name,
                     const std::optional<std::pair<std::string, Value>>& extra,
                     const Totals& totals, std::int64_t overall_ms, Rounding rounding,
                     const std::vector<const TimedEntry*>& entries) {
    Value share;
    if (overall_ms >= 1)
        share = fmt::format("{}%", core::sat_mul(totals.total_ms, 100) / overall_ms);
    Value g{{"name", std::string(name)},
            {"hours", hours(totals.total_ms)},
            {"duration", duration_words(totals.total_ms)},
            {"billableHours", hours(totals.billable_ms)},
            {"entries", totals.count},
            {"shareOfTotal", std::move(share)}};
    if (extra) g[extra->first] = extra->second;
    if (rounding.enabled()) g["billsAsHours"] = hours(billed_ms(entries, rounding));
    return g;
}

ToolOutcome time_summary(State& state, const Value& arguments) {
    const std::int64_t now = state.now_ms();
    const LocalDate today = local_date(now);

    auto period = text_arg(arguments, "period");
    if (!period) return std::move(period).error();
    auto from = text_arg(arguments, "from");
    if (!from) return std::move(from).error();
    auto to = text_arg(arguments, "to");
    if (!to) return std::move(to).error();
    if (*period && (*from || *to))
        return Refusal{"Give either `period` or `from` and `to`, not both."};

    Range range;
    if (*period) {
        auto known = period_range(**period, today);
        if (!known) {
            return Refusal{fmt::format(
                "\"{}\" is not a period Quorvel knows. Use one of: today, yesterday, this_week, "
                "last_week, this_month, last_month, last_7_days, last_30_days, this_year, or give "
                "`from` and `to`.",
                **period)};
        }
        range = std::move(*known);
    } else if (!*from) {
        if (*to) return Refusal{"`to` needs a `from`."};
        range = *period_range("this_week", today);
    } else {
        auto not_a_date = [](const std::string& text) {
            return Refusal{
                fmt::format("\"{}\" is not a date. Dates are written YYYY-MM-DD.", text)};
        };
        const auto first = parse_day(**from);
        if (!first) return not_a_date(**from);
        LocalDate last = *first;
        if (*to) {
            const auto parsed = parse_day(**to);
            if (!parsed) return not_a_date(**to);
            last = *parsed;
        }
        range.first = std::min(*first, last);
        range.last = std::max(*first, last);
        range.label = fmt::format("{} to {}", short_date(range.first), short_date(range.last));
    }
    const LocalDate after_last = plus_days(range.last, 1);
    if (!in_calendar(range.first) || !in_calendar(range.last) || !in_calendar(after_last))
        return Refusal{std::string(kOutOfRange)};
    const std::int64_t span = (sys_days(range.last) - sys_days(range.first)).count();
    if (span >= kMostDays)
        return Refusal{fmt::format("Ask for {} days or fewer at a time.", kMostDays)};

    auto group_arg = text_arg(arguments, "group_by");
    if (!group_arg) return std::move(group_arg).error();
    const std::string grouping = *group_arg ? core::text::to_lower(**group_arg) : "project";
    if (grouping != "project" && grouping != "client" && grouping != "day" && grouping != "week" &&
        grouping != "none")
        return Refusal{"`group_by` has to be project, client, day, week or none."};
    if (grouping == "day" && span >= kMostDayByDay) {
        return Refusal{fmt::format(
            "A day by day breakdown is limited to {} days. Group by week, or ask for a shorter "
            "range.",
            kMostDayByDay)};
    }

    auto project_arg = text_arg(arguments, "project");
    if (!project_arg) return std::move(project_arg).error();
    auto client_arg = text_arg(arguments, "client");
    if (!client_arg) return std::move(client_arg).error();
    auto billable_arg = bool_arg(arguments, "billable");
    if (!billable_arg) return std::move(billable_arg).error();
    const auto& project = *project_arg;
    const auto& client = *client_arg;
    const auto& billable = *billable_arg;

    const std::int64_t window_from = day_bounds(range.first).first;
    const std::int64_t window_to = day_bounds(after_last).first;
    std::vector<TimedEntry> entries;
    std::vector<db::ProjectListRow> projects;
    std::map<std::string, std::string, std::less<>> clients;
    Rounding rounding;
    {
        auto s = state.store.lock();
        auto read = handlers::project_totals(s->db, window_from, window_to, now);
        if (!read) return Failure{read.error().text()};
        entries = std::move(read).value();
        auto listed = db::projects::project_list(s->db);
        if (!listed) return Failure{listed.error().text()};
        projects = std::move(listed).value();
        auto client_rows = db::projects::clients(s->db);
        if (!client_rows) return Failure{client_rows.error().text()};
        for (auto& c : *client_rows)
            clients.emplace(std::move(c.id), std::move(c.name));
        rounding = rounding::read_setting(s->db);
    }
    std::map<std::string, const db::ProjectListRow*, std::less<>> project_by_id;
    for (const auto& p : projects)
        project_by_id.emplace(p.id, &p);
    auto client_of =
        [&](const std::optional<std::string>& project_id) -> std::optional<std::string> {
        if (!project_id) return std::nullopt;
        auto p = project_by_id.find(*project_id);
        if (p == project_by_id.end() || !p->second->client_id) return std::nullopt;
        auto c = clients.find(*p->second->client_id);
        if (c == clients.end()) return std::nullopt;
        return c->second;
    };

    std::optional<std::set<std::string, std::less<>>> allowed;
    if (project) {
        const std::string folded = core::text::fold(*project);
        std::set<std::string, std::less<>> ids;
        std::vector<std::string> names;
        for (const auto& p : projects) {
            names.push_back(p.name);
            if (core::text::fold(p.name) == folded) ids.insert(p.id);
        }
        if (ids.empty()) return no_such("project", *project, std::move(names));
        allowed = std::move(ids);
    }
    if (client) {
        const std::string folded = core::text::fold(*client);
        std::set<std::string, std::less<>> ids;
        for (const auto& p : projects) {
            auto name = client_of(p.id);
            if (name && core::text::fold(*name) == folded) ids.insert(p.id);
        }
        if (ids.empty()) {
            std::vector<std::string> names;
            for (const auto& [id, name] : clients)
                names.push_back(name);
            return no_such("client", *client, std::move(names));
        }
        if (allowed) {
            std::set<std::string, std::less<>> both;
            for (const auto& id : ids) {
                if (allowed->count(id)) both.insert(id);
            }
            allowed = std::move(both);
        } else {
            allowed = std::move(ids);
        }
    }

    std::vector<const TimedEntry*> kept;
    Totals overall;
    for (const auto& e : entries) {
        if (allowed && (!e.project_id || !allowed->count(*e.project_id))) continue;
        if (billable && e.billable != *billable) continue;
        kept.push_back(&e);
        overall.add(e);
    }

    std::vector<Group> groups;
    if (grouping == "project" || grouping == "client") {
        std::map<std::optional<std::string>, Group> by_key;
        for (const auto* e : kept) {
            const auto* known = e->project_id ? [&]() -> const db::ProjectListRow* {
                auto p = project_by_id.find(*e->project_id);
                return p == project_by_id.end() ? nullptr : p->second;
            }()
                : nullptr;
            if (grouping == "project") {
                auto [it, added] = by_key.try_emplace(e->project_id);
                if (added) {
                    it->second.name = known ? known->name : "(no project yet)";
                    const auto c = client_of(e->project_id);
                    it->second.extra.emplace("client", c ? Value(*c) : Value());
                }
                add_to(it->second, e);
            } else {
                const auto c = client_of(e->project_id);
                auto [it, added] = by_key.try_emplace(c);
                if (added) it->second.name = c.value_or("(no client)");
                add_to(it->second, e);
            }
        }
        for (auto& [key, g] : by_key)
            groups.push_back(std::move(g));
        std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
            return a.totals.total_ms > b.totals.total_ms;
        });
    } else if (grouping == "day" || grouping == "week") {
        std::map<std::int64_t, Group> by_day;
        for (const auto* e : kept) {
            LocalDate d = local_date(e->started_at);
            if (grouping == "week") d = monday_of(d);
            if (!in_calendar(d)) return Refusal{std::string(kOutOfRange)};
            auto [it, added] = by_day.try_emplace(sys_days(d).time_since_epoch().count());
            if (added) {
                it->second.name = grouping == "week" ? "Week of " + short_date(d) : short_date(d);
                it->second.extra.emplace("date", format_date(d));
            }
            add_to(it->second, e);
        }
        for (auto& [key, g] : by_day)
            groups.push_back(std::move(g));
    }

    const bool filtered = project || client || billable;
    std::optional<std::int64_t> unfiled;
    if (!filtered && span < kUnfiledDays) {
        std::int64_t sum = 0;
        for (LocalDate d = range.first; d <= range.last; d = plus_days(d, 1)) {
            const auto [start, end] = day_bounds(d);
            auto totals = handlers::day_totals(state, start, end);
            if (!totals) return Failure{totals.error().text()};
            sum = core::sat_add(sum, totals->unfiled_ms);
        }
        unfiled = sum;
    }

    Value notes = Value::array();
    if (range.first <= today && today <= range.last) {
        auto timer = state.running_timer();
        if (!timer) return Failure{timer.error().text()};
        if (*timer) {
            std::string name = "no project yet";
            if ((*timer)->project_id) {
                auto p = project_by_id.find(*(*timer)->project_id);
                if (p != project_by_id.end()) name = p->second->name;
            }
            notes.push_back(
                fmt::format("A timer is running ({}, {} so far). It is counted up to now.", name,
                            duration_words(core::sat_sub(now, (*timer)->started_at))));
        }
    }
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
    if (!unfiled && !filtered) {
        notes.push_back(fmt::format(
            "Unfiled time is only worked out for ranges of {} days or fewer.", kUnfiledDays));
    }

    Value total{{"hours", hours(overall.total_ms)},
                {"duration", duration_words(overall.total_ms)},
                {"billableHours", hours(overall.billable_ms)},
                {"nonBillableHours", hours(core::sat_sub(overall.total_ms, overall.billable_ms))},
                {"entries", overall.count}};
    if (rounding.enabled()) total["billsAsHours"] = hours(billed_ms(kept, rounding));
    Value group_values = Value::array();
    for (const auto& g : groups) {
        group_values.push_back(
            summary_groups(g.name, g.extra, g.totals, overall.total_ms, rounding, g.entries));
    }
    Value result{{"range",
                  {{"label", range.label},
                   {"from", format_date(range.first)},
                   {"to", format_date(range.last)}}},
                 {"today", format_date(today)},
                 {"timezone", state.time_zone_name()},
                 {"total", std::move(total)},
                 {"groupedBy", grouping},
                 {"groups", std::move(group_values)},
                 {"unfiled", unfiled ? Value{{"hours", hours(*unfiled)},
                                             {"duration", duration_words(*unfiled)}}
                                     : Value()},
                 {"notes", std::move(notes)}};
    std::vector<std::string> filter_words;
    if (filtered) {
        Value by = Value::object();
        if (project) {
            by["project"] = *project;
            filter_words.push_back("project " + *project);
        }
        if (client) {
            by["client"] = *client;
            filter_words.push_back("client " + *client);
        }
        if (billable) {
            by["billable"] = *billable;
            filter_words.push_back(*billable ? "billable only" : "non-billable only");
        }
        result["filteredBy"] = std::move(by);
    }
    std::string filters;
    for (const auto& w : filter_words)
        filters += (filters.empty() ? "" : ", ") + w;
    std::string summary =
        fmt::format("Hours for {}{}: {} in all{}", range.label,
                    grouping == "none" ? std::string() : ", by " + grouping,
                    duration_words(overall.total_ms), filters.empty() ? "" : " (" + filters + ")");
    return Answer{std::move(result), std::move(summary)};
}

}  // namespace quorvel::agent::assistant
