// Filed time as spreadsheet text: one line per entry, a project-by-day matrix, and the span of
// days that hold entries. The rows are read under the store's lock; the texts are built after
// it is released, so a long range never holds up capture or the heartbeat.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "methods.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/capture/export.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/projects.hpp"

namespace quorvel::agent::handlers {

using core::json::Value;
using export_::ExportRow;

namespace {

constexpr std::int64_t kHour = 3'600'000;

struct ExportRange {
    LocalDate from;
    LocalDate to;
};

// The range of both exports: `from`, else the request's day; `to`, else `from`; swapped when
// given backwards. Days outside 2000 to 2099 are refused: a range of centuries would hold the
// store and build millions of columns.
core::Res<ExportRange> export_range(const Value& params, LocalDate request_day) {
    auto read = [&params](std::string_view key) -> std::optional<LocalDate> {
        auto text = text_param(params, key);
        if (!text) return std::nullopt;
        return parse_day(*text);
    };
    const LocalDate from = read("from").value_or(request_day);
    const LocalDate to = read("to").value_or(from);
    ExportRange range{std::min(from, to), std::max(from, to)};
    if (range.from.year() < std::chrono::year(2000) || range.to.year() > std::chrono::year(2099)) {
        return core::fail(core::Error::invalid_argument(
            "that time is outside the years Quorvel keeps, 2000 to 2099"));
    }
    return range;
}

// The ended entries that start in the range, by start, with their projects' names, clients,
// rates and phases. The caller holds the store.
db::DbResult<std::vector<ExportRow>> export_rows(db::Db& db, const ExportRange& range) {
    const std::int64_t from = day_bounds(range.from).first;
    const std::int64_t to = day_bounds(range.to).second;
    auto projects = db::projects::project_list(db);
    if (!projects) return core::propagate(projects);
    auto entries = db::entries::entries_started_in(db, from, to);
    if (!entries) return core::propagate(entries);
    auto clients = db::projects::clients(db);
    if (!clients) return core::propagate(clients);
    auto phases = db::entries::entry_phases_started_in(db, from, to);
    if (!phases) return core::propagate(phases);

    std::map<std::string, const db::ProjectListRow*, std::less<>> project_of;
    for (const auto& p : *projects)
        project_of.emplace(p.id, &p);
    std::map<std::string, std::string, std::less<>> client_name;
    for (const auto& c : *clients)
        client_name.emplace(c.id, c.name);
    std::map<std::string, std::string, std::less<>> phase_of;
    for (auto& p : *phases)
        phase_of.emplace(std::move(p.first), std::move(p.second));

    std::vector<ExportRow> out;
    out.reserve(entries->size());
    for (auto& e : *entries) {
        if (!e.ended_at) continue;  // a running timer is never exported
        ExportRow row;
        row.label = std::string(export_::kUnfiled);
        row.description = std::move(e.description);
        row.started_at = e.started_at;
        row.ended_at = *e.ended_at;
        const auto found = e.project_id ? project_of.find(*e.project_id) : project_of.end();
        if (found != project_of.end()) {
            const db::ProjectListRow& p = *found->second;
            row.label = p.name;
            if (p.client_id) {
                if (auto c = client_name.find(*p.client_id); c != client_name.end())
                    row.client = c->second;
            }
            row.project_id = p.id;
            if (auto ph = phase_of.find(e.id); ph != phase_of.end()) row.phase_id = ph->second;
            row.rate = p.rate_cents;
            row.billable = p.billable_by_default != 0;
        }
        out.push_back(std::move(row));
    }
    return out;
}

struct Export {
    ExportRange range;
    std::vector<ExportRow> rows;
    Rounding rounding;
};

core::Res<Export> read_export(State& state, const Request& request, const Day& day) {
    auto range = export_range(request.params, day.date);
    if (!range) return core::propagate(range);
    auto read = state.read();
    auto rows = export_rows(read.db(), *range);
    if (!rows) return core::propagate(rows);
    return Export{*range, std::move(rows).value(), rounding::read_setting(read.db())};
}

std::int64_t duration_of(const ExportRow& row) {
    return std::max<std::int64_t>(0, core::sat_sub(row.ended_at, row.started_at));
}

// One rounding group: its sum, the index of its last row, and what it shows.
struct Group {
    std::int64_t sum = 0;
    std::size_t last = 0;
    std::int64_t shown = 0;
    bool has_project = false;
};

std::map<RoundingGroup, Group> rounding_groups(const std::vector<ExportRow>& rows,
                                               Rounding rounding) {
    std::map<RoundingGroup, Group> groups;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& g = groups[rounding_group(rows[i].project_id, rows[i].phase_id, rows[i].started_at)];
        g.sum = core::sat_add(g.sum, duration_of(rows[i]));
        g.last = i;
        g.has_project = rows[i].project_id.has_value();
    }
    // Time without a project is never rounded.
    for (auto& [key, g] : groups) {
        g.shown = rounding.enabled() && g.has_project ? rounding::round_ms(rounding, g.sum) : g.sum;
    }
    return groups;
}

// round(ms / 1 h × rate), halves away from zero, as whole cents within 64 bits.
std::int64_t amount_cents(std::int64_t ms, std::int64_t rate) {
    const double v = std::round(static_cast<double>(ms) / static_cast<double>(kHour) *
                                static_cast<double>(rate));
    if (std::isnan(v)) return 0;
    if (v >= 9'223'372'036'854'775'807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9'223'372'036'854'775'808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::string csv_text(const std::vector<ExportRow>& rows, Rounding rounding) {
    const bool rounded = rounding.enabled();
    std::map<std::size_t, std::int64_t> billed_at;  // the last row of each group
    if (rounded) {
        for (const auto& [key, g] : rounding_groups(rows, rounding))
            billed_at[g.last] = g.shown;
    }
    std::string out;
    // Room for a short line per row (one without a client or description takes about 50
    // bytes), so a long range is not built by copying its text each time it outgrows its room.
    out.reserve(128 + rows.size() * 64);
    out += rounded ? "date,start,end,duration,hours,rounded,project,client,description,billable,"
                     "rate,amount\n"
                   : "date,start,end,duration,hours,project,client,description,billable,rate,"
                     "amount\n";
    std::int64_t total = 0;
    std::int64_t rounded_total = 0;
    std::int64_t total_amount = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ExportRow& row = rows[i];
        const std::int64_t d = duration_of(row);
        // Without rounding every line bills its own time; with it, only a group's last line.
        const auto group = billed_at.find(i);
        const bool has_billed = !rounded || group != billed_at.end();
        const std::int64_t billed = !rounded ? d : has_billed ? group->second : 0;
        const auto start = export_::local_date_time(row.started_at);
        const auto end = export_::local_date_time(row.ended_at);
        // Appended cell by cell: no line is built apart and copied in.
        const auto cell = [&out](std::string_view text) {
            out += text;
            out += ',';
        };
        cell(start.date);
        cell(start.time);
        cell(end.time);
        cell(export_::hours_minutes(d));
        cell(export_::decimal_hours(d));
        if (rounded) {
            if (has_billed) out += export_::decimal_hours(billed);
            out += ',';
        }
        export_::push_csv_field(out, row.label);
        out += ',';
        export_::push_csv_field(out, row.client);
        out += ',';
        export_::push_csv_field(out, row.description);
        out += row.billable ? ",yes," : ",no,";
        if (row.rate) out += export_::money(*row.rate);
        out += ',';
        if (row.billable && row.rate && has_billed) {
            const std::int64_t amount = amount_cents(billed, *row.rate);
            total_amount = core::sat_add(total_amount, amount);
            out += export_::money(amount);
        }
        out += '\n';
        total = core::sat_add(total, d);
        if (rounded && has_billed) rounded_total = core::sat_add(rounded_total, billed);
    }
    out += "Total,,," + export_::hours_minutes(total) + ',' + export_::decimal_hours(total) + ',';
    if (rounded) out += export_::decimal_hours(rounded_total) + ',';
    out += ",,,,,";
    if (total_amount > 0) out += export_::money(total_amount);
    out += '\n';
    return out;
}

struct MatrixLine {
    std::optional<std::string> project_id;
    std::string label;
    std::string client;
    std::map<std::int64_t, std::int64_t> cells;  // by day
    std::int64_t unrounded = 0;
};

// The text and the number of project lines.
std::pair<std::string, std::size_t> matrix_text(const std::vector<ExportRow>& rows,
                                                const ExportRange& range, Rounding rounding) {
    const bool rounded = rounding.enabled();
    std::vector<std::int64_t> days;
    for (auto d = std::chrono::sys_days(range.from); d <= std::chrono::sys_days(range.to);
         d += std::chrono::days(1)) {
        days.push_back(d.time_since_epoch().count());
    }
    std::vector<MatrixLine> lines;
    std::map<std::optional<std::string>, std::size_t> line_of;
    for (const auto& row : rows) {
        if (line_of.emplace(row.project_id, lines.size()).second) {
            lines.push_back(MatrixLine{row.project_id, row.label, row.client, {}, 0});
        }
    }
    for (const auto& [key, g] : rounding_groups(rows, rounding)) {
        MatrixLine& line = lines[line_of.at(key.project_id)];
        auto& cell = line.cells[key.day];
        cell = core::sat_add(cell, g.shown);
        line.unrounded = core::sat_add(line.unrounded, g.sum);
    }
    std::stable_sort(lines.begin(), lines.end(), [](const MatrixLine& a, const MatrixLine& b) {
        auto key = [](const MatrixLine& l) {
            return l.project_id ? std::optional<std::string_view>(l.label) : std::nullopt;
        };
        return export_::cmp_rows(key(a), key(b)) < 0;
    });

    std::string out = "project,client";
    for (auto d : days)
        out += ',' + format_date(LocalDate(std::chrono::sys_days(std::chrono::days(d))));
    out += rounded ? ",Total,Unrounded\n" : ",Total\n";
    std::vector<std::int64_t> column(days.size(), 0);
    std::int64_t total = 0;
    std::int64_t unrounded = 0;
    for (const auto& line : lines) {
        export_::push_csv_field(out, line.label);
        out += ',';
        export_::push_csv_field(out, line.client);
        std::int64_t line_total = 0;
        for (std::size_t i = 0; i < days.size(); ++i) {
            out += ',';
            auto cell = line.cells.find(days[i]);
            if (cell == line.cells.end()) continue;
            out += export_::decimal_hours(cell->second);
            line_total = core::sat_add(line_total, cell->second);
            column[i] = core::sat_add(column[i], cell->second);
        }
        out += ',' + export_::decimal_hours(line_total);
        if (rounded) out += ',' + export_::decimal_hours(line.unrounded);
        out += '\n';
        total = core::sat_add(total, line_total);
        unrounded = core::sat_add(unrounded, line.unrounded);
    }
    out += "Total,";
    for (auto c : column)
        out += ',' + export_::decimal_hours(c);
    out += ',' + export_::decimal_hours(total);
    if (rounded) out += ',' + export_::decimal_hours(unrounded);
    out += '\n';
    return {std::move(out), lines.size()};
}

core::Res<Value> export_csv(State& state, const Request& request, const Day& day) {
    auto read = read_export(state, request, day);
    if (!read) return core::propagate(read);
    return Value{{"csv", csv_text(read->rows, read->rounding)},
                 {"from", format_date(read->range.from)},
                 {"rows", read->rows.size()},
                 {"to", format_date(read->range.to)}};
}

core::Res<Value> export_matrix(State& state, const Request& request, const Day& day) {
    auto read = read_export(state, request, day);
    if (!read) return core::propagate(read);
    auto [text, projects] = matrix_text(read->rows, read->range, read->rounding);
    return Value{{"csv", std::move(text)},
                 {"from", format_date(read->range.from)},
                 {"projects", projects},
                 {"rows", read->rows.size()},
                 {"to", format_date(read->range.to)}};
}

core::Res<Value> export_span(State& state, const Request&, const Day&) {
    auto span = [&] {
        auto read = state.read();
        return db::entries::started_span(read.db());
    }();
    if (!span) return core::propagate(span);
    if (!*span) return Value{{"first", nullptr}, {"last", nullptr}};
    return Value{{"first", format_date(local_date((*span)->first))},
                 {"last", format_date(local_date((*span)->second))}};
}

}  // namespace

const std::vector<Method>& export_methods() {
    static const std::vector<Method> methods = {
        {"export.csv", export_csv, Runs::Scans},
        {"export.matrix", export_matrix, Runs::Scans},
        {"export.span", export_span, Runs::Reads},
    };
    return methods;
}

}  // namespace quorvel::agent::handlers
