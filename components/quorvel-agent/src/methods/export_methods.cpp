// Filed time as spreadsheet text: one line per entry, a project-by-day matrix, and the span of
// days that hold entries. The rows are read in one read transaction of a reader, beside capture
// and the heartbeat, never holding up their writes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "methods.hpp"
#include "quorvel/agent/base/ends_hash.hpp"
#include "quorvel/agent/base/params.hpp"
#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/capture/export.hpp"
#include "quorvel/agent/capture/rounding.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/entry_cells.hpp"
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

// Ids to small numbers, for the few projects and phases of an export looked up once for every
// entry: open addressing over twice as many slots as ids, hashed on the first and last eight
// bytes and the length (ids are UUIDs whose last digits are random, or short names). Hashing
// every byte of each entry's project id, and the division of a bucket's index, stood out in the
// export's profile.
class IdTable {
  public:
    explicit IdTable(std::size_t ids) {
        std::size_t n = 4;
        while (n < 2 * ids)
            n *= 2;
        slots_.resize(n);
    }

    // Numbers `id` with `n` (not 0) unless it has a number: whether it was added.
    bool add(std::string_view id, std::uint32_t n) {
        for (std::size_t i = ends_hash(id);; ++i) {
            Slot& slot = slots_[i & (slots_.size() - 1)];
            if (slot.n == 0) {
                slot = Slot{id, n};
                ++count_;
                return true;
            }
            if (slot.id == id) return false;
        }
    }

    // The number of `id`; 0 for an id without one.
    std::uint32_t find(std::string_view id) const {
        for (std::size_t i = ends_hash(id);; ++i) {
            const Slot& slot = slots_[i & (slots_.size() - 1)];
            if (slot.n == 0 || slot.id == id) return slot.n;
        }
    }

    bool empty() const { return count_ == 0; }

  private:
    struct Slot {
        std::string_view id;
        std::uint32_t n = 0;
    };
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// What the texts show of a project: its line's label and client, its rows' rate and billing.
struct ProjectCells {
    std::string_view label;
    std::string_view client;
    std::optional<std::int64_t> rate;  // cents an hour
    bool billable = false;
};

// What an export read, kept while its rows point into it.
struct Export {
    ExportRange range;
    std::vector<db::ProjectListRow> projects;
    std::vector<db::ClientRow> clients;
    std::vector<db::TextPair> phases;  // (entry id, phase id)
    std::vector<ProjectCells> cells;   // by a row's project: 0 the rows without one ("Unfiled")
    IdTable project_of{0};             // a project id's place in `cells`
    IdTable phase_of{0};               // an entry id's phase, numbered from 1
    Rounding rounding;
    LocalMoments local;  // the rows' local times
};

std::int64_t range_start(const Export& x) {
    return day_bounds(x.range.from).first;
}

std::int64_t range_end(const Export& x) {
    return day_bounds(x.range.to).second;
}

// Reads what the rows are shown with: the projects with their clients, each looked up once and
// not for every entry, and the phases of the entries of the range. The caller holds the store.
db::DbResult<> read_projects(db::Db& db, Export& x) {
    auto projects = db::projects::project_list(db);
    if (!projects) return core::propagate(projects);
    x.projects = std::move(projects).value();
    auto clients = db::projects::clients(db);
    if (!clients) return core::propagate(clients);
    x.clients = std::move(clients).value();
    auto phases = db::entries::entry_phases_started_in(db, range_start(x), range_end(x));
    if (!phases) return core::propagate(phases);
    x.phases = std::move(phases).value();

    x.project_of = IdTable(x.projects.size());
    std::unordered_map<std::string_view, std::string_view> client_name;
    for (const auto& c : x.clients)
        client_name.try_emplace(c.id, c.name);
    x.cells.reserve(x.projects.size() + 1);
    x.cells.push_back(ProjectCells{export_::kUnfiled, {}, std::nullopt, false});
    for (const auto& p : x.projects) {
        ProjectCells cells{p.name, {}, p.rate_cents, p.billable_by_default != 0};
        if (p.client_id) {
            if (auto c = client_name.find(*p.client_id); c != client_name.end())
                cells.client = c->second;
        }
        if (x.project_of.add(p.id, static_cast<std::uint32_t>(x.cells.size())))
            x.cells.push_back(cells);
    }
    // The phases by entry, each phase id numbered once.
    x.phase_of = IdTable(x.phases.size());
    std::unordered_map<std::string_view, std::uint32_t> number;
    for (const auto& [entry, phase] : x.phases) {
        const auto n =
            number.try_emplace(phase, static_cast<std::uint32_t>(number.size() + 1)).first->second;
        x.phase_of.add(entry, n);
    }
    return {};
}

// Hands each ended entry that starts in the range to `take`, by start, with its project's place,
// its phase and its description, which lasts only as long as the call. The caller holds the
// store, and read_projects has read in it. Entries are taken as they are read; of each, only its
// times, where it is filed and its description are read.
template <class Take>
db::DbResult<> read_rows(db::Db& db, Export& x, Take&& take) {
    // An entry's id only finds its phase: without phases in the range it is not read.
    return db::entries::visit_entry_cells(
        db, range_start(x), range_end(x), !x.phase_of.empty(), [&](const db::EntryCells& e) {
            if (!e.ended_at) return;  // a running timer is never exported
            ExportRow row;
            row.started_at = e.started_at;
            row.ended_at = *e.ended_at;
            const LocalMoment start = x.local.at(e.started_at);
            row.start_date = start.date;
            row.start_second = static_cast<std::int32_t>(start.second_of_day);
            if (e.project_id) {
                if (const std::uint32_t p = x.project_of.find(*e.project_id); p != 0) {
                    row.project = p;
                    if (!x.phase_of.empty()) row.phase = x.phase_of.find(e.id);
                }
            }
            take(row, e.description);
        });
}

std::int64_t duration_of(const ExportRow& row) {
    return std::max<std::int64_t>(0, core::sat_sub(row.ended_at, row.started_at));
}

// What a rounding group gathers: the project, the phase and the local day of the start.
struct GroupKey {
    std::uint32_t project = 0;
    std::uint32_t phase = 0;
    std::int64_t day = 0;
    bool operator==(const GroupKey&) const = default;
};

// One rounding group: its sum, the index of its last row, and what it shows.
struct Group {
    GroupKey key;
    std::int64_t sum = 0;
    std::size_t last = 0;
    std::int64_t shown = 0;
};

// The rounding groups of the rows, in the order their first rows come.
class RoundingGroups {
  public:
    void add(const ExportRow& row, std::size_t index) {
        const std::int64_t day = std::chrono::sys_days(row.start_date).time_since_epoch().count();
        const Key key{row.project, row.phase, day};
        // Rows come by start, so the days come in order: a row's group is among those of the
        // latest day or new. Only a row of an earlier day (the clocks going back over midnight)
        // looks among all groups, in an index made the first time one does.
        std::size_t at = groups_.size();
        if (day >= latest_day_) {
            if (day > latest_day_) {
                latest_day_ = day;
                latest_.clear();
            }
            for (const auto& [k, g] : latest_) {
                if (k == key) {
                    at = g;
                    break;
                }
            }
            if (at == groups_.size()) latest_.emplace_back(key, at);
        } else {
            if (index_.empty()) {
                for (std::size_t g = 0; g < groups_.size(); ++g)
                    index_.try_emplace(groups_[g].key, g);
            }
            if (auto found = index_.find(key); found != index_.end()) at = found->second;
        }
        if (at == groups_.size()) {
            groups_.push_back(Group{key, 0, 0, 0});
            if (!index_.empty()) index_.try_emplace(key, at);
        }
        Group& g = groups_[at];
        g.sum = core::sat_add(g.sum, duration_of(row));
        g.last = index;
    }

    // The groups with what each shows: its sum rounded, except time without a project.
    std::vector<Group> finish(Rounding rounding) && {
        for (auto& g : groups_) {
            g.shown = rounding.enabled() && g.key.project != 0 ? rounding::round_ms(rounding, g.sum)
                                                               : g.sum;
        }
        return std::move(groups_);
    }

  private:
    using Key = GroupKey;
    struct Hash {
        std::size_t operator()(const Key& k) const {
            return (std::size_t{k.project} * 0x9E3779B97F4A7C15ULL) ^
                   (std::size_t{k.phase} * 0xC2B2AE3D27D4EB4FULL) ^
                   std::hash<std::int64_t>{}(k.day);
        }
    };
    std::vector<Group> groups_;
    std::int64_t latest_day_ = std::numeric_limits<std::int64_t>::min();
    std::vector<std::pair<Key, std::size_t>> latest_;   // the latest day's groups
    std::unordered_map<Key, std::size_t, Hash> index_;  // every group, once a day came back
};

core::Res<Export> start_export(const Request& request, const Day& day) {
    auto range = export_range(request.params, day.date);
    if (!range) return core::propagate(range);
    Export x;
    x.range = *range;
    return x;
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

// The export's lines as they are written, one row at a time, and the total line at the end.
class CsvText {
  public:
    // With `room` bytes for the text from the start.
    CsvText(Export& x, std::size_t room) : x_(x), rounded_(x.rounding.enabled()) {
        out_.reserve(room);
        out_ += rounded_
                    ? "date,start,end,duration,hours,rounded,project,client,description,billable,"
                      "rate,amount\n"
                    : "date,start,end,duration,hours,project,client,description,billable,rate,"
                      "amount\n";
        // A project's cells are the same on each of its lines: written once, copied for each.
        projects_.reserve(x.cells.size());
        for (const ProjectCells& cells : x.cells) {
            ProjectText& text = projects_.emplace_back();
            export_::push_csv_field(text.before, cells.label);
            text.before += ',';
            export_::push_csv_field(text.before, cells.client);
            text.before += ',';
            char* at = text.after.data();
            for (char c : cells.billable ? std::string_view(",yes,") : std::string_view(",no,"))
                *at++ = c;
            if (cells.rate) at = export_::put_money(at, *cells.rate);
            *at++ = ',';
            text.after_size = static_cast<std::size_t>(at - text.after.data());
            text.bills = cells.billable && cells.rate;
        }
    }

    // Without rounding every line bills its own time; with it, only a group's last line bills,
    // `billed` being the group's rounded time.
    void line(const ExportRow& row, std::string_view description, bool has_billed,
              std::int64_t billed) {
        const ProjectText& project = projects_[row.project];
        const std::int64_t d = duration_of(row);
        // The cells before the texts, and those after them, each put together and appended once.
        char cells[6 * export_::kCellRoom];
        // Days hold some dozens of rows each: the date is written once for them.
        if (row.start_date != date_) {
            date_ = row.start_date;
            date_size_ = static_cast<std::size_t>(export_::put_date(date_text_.data(), date_) -
                                                  date_text_.data());
        }
        char* at = std::copy_n(date_text_.data(), date_size_, cells);
        *at++ = ',';
        at = export_::put_time(at, row.start_second);
        *at++ = ',';
        at = export_::put_time(at, x_.local.at(row.ended_at).second_of_day);
        *at++ = ',';
        at = export_::put_hours_minutes(at, d);
        *at++ = ',';
        at = export_::put_decimal_hours(at, d);
        *at++ = ',';
        if (rounded_) {
            if (has_billed) at = export_::put_decimal_hours(at, billed);
            *at++ = ',';
        }
        out_.append(cells, static_cast<std::size_t>(at - cells));
        out_ += project.before;
        if (!description.empty()) export_::push_csv_field(out_, description);
        at = std::copy_n(project.after.data(), project.after_size, cells);
        if (project.bills && has_billed) {
            const std::int64_t amount = amount_cents(billed, *x_.cells[row.project].rate);
            total_amount_ = core::sat_add(total_amount_, amount);
            at = export_::put_money(at, amount);
        }
        *at++ = '\n';
        out_.append(cells, static_cast<std::size_t>(at - cells));
        total_ = core::sat_add(total_, d);
        if (rounded_ && has_billed) rounded_total_ = core::sat_add(rounded_total_, billed);
        ++lines_;
    }

    std::size_t lines() const { return lines_; }

    std::string finish() && {
        out_ += "Total,,,";
        export_::append_hours_minutes(out_, total_);
        out_ += ',';
        export_::append_decimal_hours(out_, total_);
        out_ += ',';
        if (rounded_) {
            export_::append_decimal_hours(out_, rounded_total_);
            out_ += ',';
        }
        out_ += ",,,,,";
        if (total_amount_ > 0) export_::append_money(out_, total_amount_);
        out_ += '\n';
        return std::move(out_);
    }

  private:
    // A project's cells as its lines show them: its label and client with the commas after
    // them, and its billing and rate with the commas around them.
    struct ProjectText {
        std::string before;
        std::array<char, 8 + export_::kCellRoom> after{};
        std::size_t after_size = 0;
        bool bills = false;  // billable at a rate: its lines show an amount
    };

    Export& x_;
    bool rounded_;
    std::vector<ProjectText> projects_;  // by a row's project
    std::string out_;
    LocalDate date_{};  // the last row's, and its text
    std::array<char, export_::kCellRoom> date_text_{};
    std::size_t date_size_ = 0;
    std::size_t lines_ = 0;
    std::int64_t total_ = 0;
    std::int64_t rounded_total_ = 0;
    std::int64_t total_amount_ = 0;
};

// The lines of rows kept with their descriptions one after the other in `descriptions`, each
// rounding group billing its rounded time on its last line.
std::string rounded_csv_text(Export& x, const std::vector<ExportRow>& rows,
                             std::string_view descriptions) {
    constexpr std::int64_t kNotBilled = -1;  // shown values are never negative
    std::vector<std::int64_t> billed_at(rows.size(), kNotBilled);  // by row: its group's shown
    RoundingGroups groups;
    for (std::size_t i = 0; i < rows.size(); ++i)
        groups.add(rows[i], i);
    for (const auto& g : std::move(groups).finish(x.rounding))
        billed_at[g.last] = g.shown;
    // Room for the rows' short lines (one without a client or description takes about 50
    // bytes), so a long range is not built by copying its text each time it outgrows its room.
    CsvText text(x, 128 + rows.size() * 64 + descriptions.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ExportRow& row = rows[i];
        const bool has_billed = billed_at[i] != kNotBilled;
        text.line(row, descriptions.substr(row.description_at, row.description_size), has_billed,
                  has_billed ? billed_at[i] : 0);
    }
    return std::move(text).finish();
}

struct MatrixLine {
    std::uint32_t project = 0;                                 // 0: the entries without a project
    std::vector<std::pair<std::int64_t, std::int64_t>> cells;  // (day, shown), by day
    std::int64_t unrounded = 0;
};

// A line's cells by day, each day once. The groups come in the order of their first rows,
// nearly always by day, so a line is out of order only where the clocks went back over
// midnight: then it is sorted once and a day's cells are added together.
void order_cells(MatrixLine& line) {
    auto& cells = line.cells;
    if (std::is_sorted(cells.begin(), cells.end())) return;
    std::stable_sort(cells.begin(), cells.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (kept > 0 && cells[kept - 1].first == cells[i].first) {
            cells[kept - 1].second = core::sat_add(cells[kept - 1].second, cells[i].second);
        } else {
            cells[kept++] = cells[i];
        }
    }
    cells.resize(kept);
}

// The matrix's lines, by label: one for each project of `first_seen` (the projects in the order
// of their first rows), with what the rounding groups of its rows show on each day.
std::vector<MatrixLine> matrix_lines(const Export& x, RoundingGroups groups,
                                     const std::vector<std::uint32_t>& first_seen) {
    std::vector<MatrixLine> lines;
    std::vector<std::size_t> line_of(x.cells.size(), 0);  // by project
    for (const std::uint32_t project : first_seen) {
        line_of[project] = lines.size();
        lines.push_back(MatrixLine{project, {}, 0});
    }
    // Each group adds to its line's last cell or follows it.
    for (const auto& g : std::move(groups).finish(x.rounding)) {
        MatrixLine& line = lines[line_of[g.key.project]];
        if (!line.cells.empty() && line.cells.back().first == g.key.day) {
            line.cells.back().second = core::sat_add(line.cells.back().second, g.shown);
        } else {
            line.cells.emplace_back(g.key.day, g.shown);
        }
        line.unrounded = core::sat_add(line.unrounded, g.sum);
    }
    for (auto& line : lines)
        order_cells(line);
    std::stable_sort(lines.begin(), lines.end(), [&x](const MatrixLine& a, const MatrixLine& b) {
        auto key = [&x](const MatrixLine& l) {
            return l.project != 0 ? std::optional<std::string_view>(x.cells[l.project].label)
                                  : std::nullopt;
        };
        return export_::cmp_rows(key(a), key(b)) < 0;
    });
    return lines;
}

// The matrix's text: a column for each day of the range, a line for each of `lines` with its
// total (and its unrounded time, with rounding), and the line of the columns' totals.
class MatrixText {
  public:
    explicit MatrixText(const Export& x)
        : x_(x),
          rounded_(x.rounding.enabled()),
          first_(std::chrono::sys_days(x.range.from)),
          days_(static_cast<std::size_t>((std::chrono::sys_days(x.range.to) - first_).count() + 1)),
          column_(days_, 0) {}

    std::string write(const std::vector<MatrixLine>& lines) && {
        out_ = "project,client";
        out_.reserve(out_.size() + (lines.size() + 2) * (days_ * 6 + 32));
        for (std::size_t i = 0; i < days_; ++i) {
            out_ += ',';
            export_::append_date(
                out_,
                LocalDate(first_ + std::chrono::days(static_cast<std::chrono::days::rep>(i))));
        }
        out_ += rounded_ ? ",Total,Unrounded\n" : ",Total\n";
        for (const auto& line : lines) {
            export_::push_csv_field(out_, x_.cells[line.project].label);
            out_ += ',';
            export_::push_csv_field(out_, x_.cells[line.project].client);
            const std::int64_t line_total = day_cells(line);
            end_line(line_total, line.unrounded);
            total_ = core::sat_add(total_, line_total);
            unrounded_ = core::sat_add(unrounded_, line.unrounded);
        }
        out_ += "Total,";
        for (const std::int64_t c : column_) {
            out_ += ',';
            export_::append_decimal_hours(out_, c);
        }
        end_line(total_, unrounded_);
        return std::move(out_);
    }

  private:
    // A cell for each day of the range, empty on a day without time, each added to its column:
    // the line's total.
    std::int64_t day_cells(const MatrixLine& line) {
        const std::int64_t first_day = first_.time_since_epoch().count();
        std::int64_t total = 0;
        auto cell = line.cells.begin();
        for (std::size_t i = 0; i < days_; ++i) {
            out_ += ',';
            const std::int64_t day = first_day + static_cast<std::int64_t>(i);
            while (cell != line.cells.end() && cell->first < day)
                ++cell;
            if (cell == line.cells.end() || cell->first != day) continue;
            export_::append_decimal_hours(out_, cell->second);
            total = core::sat_add(total, cell->second);
            column_[i] = core::sat_add(column_[i], cell->second);
        }
        return total;
    }

    void end_line(std::int64_t total, std::int64_t unrounded) {
        out_ += ',';
        export_::append_decimal_hours(out_, total);
        if (rounded_) {
            out_ += ',';
            export_::append_decimal_hours(out_, unrounded);
        }
        out_ += '\n';
    }

    const Export& x_;
    bool rounded_;
    std::chrono::sys_days first_;
    std::size_t days_;
    std::vector<std::int64_t> column_;  // by day: the column's total
    std::int64_t total_ = 0;
    std::int64_t unrounded_ = 0;
    std::string out_;
};

core::Res<Value> export_csv(State& state, const Request& request, const Day& day) {
    auto x = start_export(request, day);
    if (!x) return core::propagate(x);
    // Without rounding each line is written as its row is read. With it, a group's rounded time
    // goes on its last line, so the rows are kept until all are read.
    std::optional<CsvText> text;
    std::vector<ExportRow> rows;
    std::string descriptions;
    {
        auto read = state.read();
        x->rounding = rounding::read_setting(read.db());
        const bool rounded = x->rounding.enabled();
        if (auto r = read_projects(read.db(), *x); !r) return core::propagate(r);
        if (!rounded) text.emplace(*x, state.exports.csv_room.load(std::memory_order_relaxed));
        auto r = read_rows(read.db(), *x, [&](const ExportRow& row, std::string_view description) {
            if (!rounded) {
                text->line(row, description, true, duration_of(row));
                return;
            }
            ExportRow& kept = rows.emplace_back(row);
            kept.description_at = descriptions.size();
            kept.description_size = description.size();
            descriptions += description;
        });
        if (!r) return core::propagate(r);
    }
    const std::size_t lines = text ? text->lines() : rows.size();
    std::string csv;
    if (text) {
        csv = std::move(*text).finish();
        state.exports.csv_room.store(csv.size(), std::memory_order_relaxed);
    } else {
        csv = rounded_csv_text(*x, rows, descriptions);
    }
    return Value{{"csv", std::move(csv)},
                 {"from", format_date(x->range.from)},
                 {"rows", lines},
                 {"to", format_date(x->range.to)}};
}

core::Res<Value> export_matrix(State& state, const Request& request, const Day& day) {
    auto x = start_export(request, day);
    if (!x) return core::propagate(x);
    // The rows are summed as they are read: the matrix keeps none of them.
    RoundingGroups groups;
    std::vector<std::uint32_t> first_seen;  // the lines' projects, in the order of first rows
    std::vector<bool> seen;
    std::size_t rows = 0;
    {
        auto read = state.read();
        x->rounding = rounding::read_setting(read.db());
        if (auto r = read_projects(read.db(), *x); !r) return core::propagate(r);
        auto r = read_rows(read.db(), *x, [&](const ExportRow& row, std::string_view) {
            if (seen.size() <= row.project) seen.resize(row.project + 1, false);
            if (!seen[row.project]) {
                seen[row.project] = true;
                first_seen.push_back(row.project);
            }
            groups.add(row, rows++);
        });
        if (!r) return core::propagate(r);
    }
    const std::vector<MatrixLine> lines = matrix_lines(*x, std::move(groups), first_seen);
    return Value{{"csv", MatrixText(*x).write(lines)},
                 {"from", format_date(x->range.from)},
                 {"projects", lines.size()},
                 {"rows", rows},
                 {"to", format_date(x->range.to)}};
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
