#include "quorvel/agent/state.hpp"

#include <algorithm>
#include <limits>

#include "quorvel/agent/classify.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/intelligence/rules.hpp"

namespace quorvel::agent {

namespace log = core::log;
namespace settings = db::settings;
using capture::ClosedSegment;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::state";

core::Error store_error(const db::DbError& e) {
    return core::Error(e.text());
}

std::optional<SignedInAccount> read_account(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return std::nullopt;
    auto parsed = core::json::parse(*stored);
    std::string why;
    if (!parsed) {
        why = parsed.error().text();
    } else if (!parsed->is_object() || !parsed->contains("accountId") ||
               !parsed->contains("email") || !(*parsed)["accountId"].is_string() ||
               !(*parsed)["email"].is_string()) {
        why = "the record lacks accountId or email";
    } else {
        return SignedInAccount{(*parsed)["accountId"].get<std::string>(),
                               (*parsed)["email"].get<std::string>()};
    }
    log::warn(kTarget, "the stored account could not be read; starting signed out", {{"e", why}});
    return std::nullopt;
}

// Numbers rules stored before the list had an order, in the order they used to win.
core::Res<> number_rules(db::Db& db) {
    auto rows = db.rules();
    if (!rows) return core::fail(store_error(rows.error()));
    const bool any_unplaced =
        std::any_of(rows->begin(), rows->end(), [](const db::RuleRow& r) { return !r.position; });
    if (!any_unplaced) return {};
    auto loaded = classify::try_load_rules(db);
    if (!loaded) return core::fail(store_error(loaded.error()));
    std::vector<intelligence::Rule> rules = std::move(loaded).value();
    std::stable_sort(rules.begin(), rules.end(), intelligence::rules::legacy_order);
    std::vector<std::string> ids;
    for (const auto& r : rules)
        ids.push_back(r.id);
    for (const auto& row : *rows) {
        if (std::find(ids.begin(), ids.end(), row.id) == ids.end()) ids.push_back(row.id);
    }
    auto tx = db.begin();
    if (!tx) return core::fail(store_error(tx.error()));
    auto next = db.next_rule_position();
    if (!next) return core::fail(store_error(next.error()));
    std::int64_t position = *next;
    std::int64_t placed = 0;
    for (const auto& id : ids) {
        auto changed = db.set_rule_position_if_unset(id, position);
        if (!changed) return core::fail(store_error(changed.error()));
        if (*changed > 0) {
            ++position;
            placed += *changed;
        }
    }
    if (auto c = tx->commit(); !c) return core::fail(store_error(c.error()));
    log::info("quorvel_agent::classify", "numbered rules written before the list had an order",
              {{"placed", placed}});
    return {};
}

std::optional<std::string_view> title_from_text(capture::TitleFrom from) {
    if (from == capture::TitleFrom::None) return std::nullopt;
    return capture::as_str(from);
}

db::DbResult<std::string> app_id_for(db::Db& db, const capture::AppIdentity& app, State& state) {
    auto stmt = db.prepare("SELECT id, display_name FROM apps WHERE exe_name = ?1");
    if (!stmt) return core::fail(std::move(stmt).error());
    if (auto b = stmt->bind_all(app.exe_name); !b) return core::fail(std::move(b).error());
    auto row = stmt->step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) {
        std::string id = state.new_id();
        auto ins = db.execute("INSERT INTO apps (id, exe_name, display_name) VALUES (?1, ?2, ?3)",
                              id, app.exe_name, app.display_name);
        if (!ins) return core::fail(std::move(ins).error());
        return id;
    }
    std::string id = stmt->text(0);
    std::optional<std::string> display = stmt->opt_text(1);
    if (auto c = stmt->column_check(); !c) return core::fail(std::move(c).error());
    if (display.value_or("") != app.display_name || !display) {
        auto up =
            db.execute("UPDATE apps SET display_name = ?1 WHERE id = ?2", app.display_name, id);
        if (!up) return core::fail(std::move(up).error());
    }
    return id;
}

db::DbResult<std::optional<std::string>> domain_id_for(db::Db& db,
                                                       const std::optional<std::string>& url,
                                                       State& state) {
    if (!url) return std::optional<std::string>();
    auto stmt = db.prepare("SELECT id FROM domains WHERE host = ?1");
    if (!stmt) return core::fail(std::move(stmt).error());
    if (auto b = stmt->bind_all(*url); !b) return core::fail(std::move(b).error());
    auto row = stmt->step();
    if (!row) return core::fail(std::move(row).error());
    if (*row) {
        std::string id = stmt->text(0);
        if (auto c = stmt->column_check(); !c) return core::fail(std::move(c).error());
        return std::optional<std::string>(id);
    }
    std::string id = state.new_id();
    auto ins = db.execute("INSERT INTO domains (id, host) VALUES (?1, ?2)", id, *url);
    if (!ins) return core::fail(std::move(ins).error());
    return std::optional<std::string>(id);
}

// Inserts a segment, or rewrites the row `existing` with it. An open segment has no end.
db::DbResult<std::string> write_segment(db::Db& db, State& state, const ClosedSegment& seg,
                                        bool open, const std::optional<std::string>& existing) {
    auto app_id = app_id_for(db, seg.app, state);
    if (!app_id) return core::fail(std::move(app_id).error());
    auto domain_id = domain_id_for(db, seg.url, state);
    if (!domain_id) return core::fail(std::move(domain_id).error());
    const std::optional<std::int64_t> ended =
        open ? std::nullopt : std::optional<std::int64_t>(seg.ended_at);
    const std::optional<std::string_view> reason =
        open ? std::nullopt
             : std::optional<std::string_view>(capture::stored_name(seg.close_reason));
    const std::int64_t duration = static_cast<std::int64_t>(
        std::min<std::uint64_t>(seg.duration_ms, std::numeric_limits<std::int64_t>::max()));
    const std::int64_t created = open ? seg.started_at : seg.ended_at;
    if (existing) {
        auto up = db.execute(
            "UPDATE activity_segments SET started_at = ?2, ended_at = ?3, duration_ms = ?4, "
            "app_id = ?5, window_title = ?6, domain_id = ?7, close_reason = ?8, created_at = ?9, "
            "title_from = ?10 WHERE id = ?1",
            *existing, seg.started_at, ended, duration, *app_id, seg.title, *domain_id, reason,
            created, title_from_text(seg.title_from));
        if (!up) return core::fail(std::move(up).error());
        if (*up > 0) return *existing;
        // The row went away under us (a hand edit): write it afresh.
    }
    std::string id = state.new_id();
    auto ins = db.execute(
        "INSERT INTO activity_segments (id, device_id, started_at, ended_at, duration_ms, "
        "tz_name, app_id, window_title, domain_id, close_reason, created_at, title_from) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        id, state.device_id(), seg.started_at, ended, duration, state.time_zone_name(), *app_id,
        seg.title, *domain_id, reason, created, title_from_text(seg.title_from));
    if (!ins) return core::fail(std::move(ins).error());
    return id;
}

bool same_segment(const OpenRow& row, std::int64_t started_at, const std::string& exe) {
    return row.started_at == started_at && row.exe_name == exe;
}

}  // namespace

State::State(db::Db db, StateOptions options)
    : store(StorePart{std::move(db), std::nullopt}),
      timeline(options.clock->now_ms()),
      clock_(options.clock),
      random_(options.random),
      capture_epoch_(options.clock->mono_now()),
      started_ms_(options.clock->now_ms()) {
    issuer.set(std::make_shared<LocalIssuer>());
    portal_api.set(std::make_shared<OfflinePortal>());
    vorna_api.set(std::make_shared<OfflineVorna>());
    calendar_provider.set(std::make_shared<NoCalendars>());
}

core::Res<std::shared_ptr<State>> State::create(db::Db db, StateOptions options) {
    auto prev = db.heartbeat_at();
    if (!prev) return core::fail(store_error(prev.error()));
    auto closed = db.close_open_segments(*prev);
    if (!closed) return core::fail(store_error(closed.error()));
    if (*closed > 0) {
        if (*prev) {
            log::warn(kTarget, "recovered segments left open by a previous run",
                      {{"closed", *closed}, {"at", **prev}});
        } else {
            log::warn(kTarget, "recovered segments left open by a previous run",
                      {{"closed", *closed}, {"at", "none"}});
        }
    }
    auto mode = db.setting(settings::TRACKING_MODE);
    if (!mode) return core::fail(store_error(mode.error()));
    auto stored_account = db.setting(settings::ACCOUNT);
    if (!stored_account) return core::fail(store_error(stored_account.error()));
    auto account = read_account(*stored_account);
    auto auto_accept = settings::switch_on(db, settings::RULES_AUTO_ACCEPT);
    if (!auto_accept) return core::fail(store_error(auto_accept.error()));
    auto auto_sync = settings::switch_on(db, settings::VORNA_AUTO_SYNC);
    if (!auto_sync) return core::fail(store_error(auto_sync.error()));
    auto screen = settings::switch_on(db, settings::CAPTURE_SCREEN_TEXT);
    if (!screen) return core::fail(store_error(screen.error()));
    auto icons = db.setting(settings::APPS_ICONS_VERSION);
    if (!icons) return core::fail(store_error(icons.error()));
    if (icons->value_or("") != settings::ICONS_VERSION || !*icons) {
        auto cleared = db.clear_app_icons();
        if (!cleared) return core::fail(store_error(cleared.error()));
        auto put = db.put_setting(settings::APPS_ICONS_VERSION, settings::ICONS_VERSION);
        if (!put) return core::fail(store_error(put.error()));
        log::info(kTarget, "app icons will be fetched again", {{"cleared", *cleared}});
    }
    if (auto numbered = number_rules(db); !numbered) return core::fail(numbered.error());
    auto exclusion_rows = db.privacy_exclusions();
    if (!exclusion_rows) return core::fail(store_error(exclusion_rows.error()));

    if (!options.time_zone) {
        log::warn(kTarget, "this platform would not name its time zone; recording entries as UTC");
    }
    auto state = std::make_shared<State>(std::move(db), options);
    state->prev_heartbeat_ = *prev;
    state->tz_name_ = options.time_zone.value_or("UTC");
    state->manual_mode_switch.set(settings::is_manual_mode(*mode));
    state->account_part.set(std::move(account));
    state->auto_accept_switch.set(*auto_accept);
    state->vorna_auto_sync_switch.set(*auto_sync);
    state->screen_text_on.set(*screen);
    state->exclusions.set(compile_exclusions(*exclusion_rows));
    return state;
}

std::uint64_t State::capture_clock() const {
    return core::ms_since(capture_epoch_, clock_->mono_now());
}

std::string State::new_id() {
    std::lock_guard g(id_lock_);
    return core::IdSource(*clock_, *random_).next();
}

std::optional<std::int64_t> State::open_segment_start() {
    auto seg = segmenter.lock();
    if (!seg->open) return std::nullopt;
    return seg->open->started_at;
}

bool State::is_recording() {
    if (paused.get()) return false;
    return !manual_mode_switch.get();
}

core::Res<> State::set_account(std::optional<SignedInAccount> account) {
    std::string text;
    if (account) {
        core::json::Ordered record;
        record["accountId"] = account->account_id;
        record["email"] = account->email;
        text = core::json::dump(record);
    }
    {
        auto s = store.lock();
        auto put = s->db.put_setting(settings::ACCOUNT, text);
        if (!put) return core::fail(store_error(put.error()));
    }
    {
        auto since = signed_in_at.lock();
        if (account) {
            if (!*since) *since = now_ms();
        } else {
            since->reset();
        }
    }
    const bool signed_in = account.has_value();
    account_part.set(std::move(account));
    log::info(kTarget, "account changed", {{"signed_in", signed_in}});
    return {};
}

std::vector<capture::Exclusion> compile_exclusions(const std::vector<db::ExclusionRow>& rows) {
    std::vector<capture::Exclusion> out;
    for (const auto& row : rows) {
        auto kind = capture::exclusion::parse_kind(row.kind);
        if (!kind) continue;
        auto compiled = capture::Exclusion::compile(*kind, row.pattern);
        if (!compiled) {
            log::warn(kTarget, "an exclusion could not be read; ignored", {{"id", row.id}});
            continue;
        }
        out.push_back(std::move(*compiled));
    }
    return out;
}

db::DbResult<> State::reload_exclusions() {
    std::vector<db::ExclusionRow> rows;
    {
        auto s = store.lock();
        auto read = s->db.privacy_exclusions();
        if (!read) return core::fail(std::move(read).error());
        rows = std::move(read).value();
    }
    exclusions.set(compile_exclusions(rows));
    return {};
}

void State::queue_notification(Notification n) {
    log::info(kTarget, "notification queued", {{"title", n.title}});
    notifications.lock()->push_back(std::move(n));
}

std::vector<Notification> State::take_notifications() {
    auto q = notifications.lock();
    std::vector<Notification> out(q->begin(), q->end());
    q->clear();
    return out;
}

db::DbResult<std::optional<RunningTimer>> State::running_timer() {
    auto s = store.lock();
    auto row = s->db.running_timer();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) return std::optional<RunningTimer>();
    return std::optional<RunningTimer>(
        RunningTimer{(*row)->id, (*row)->started_at, (*row)->project_id});
}

Project Project::from_row(const db::ProjectRow& row, const std::vector<db::VornaPhaseRow>& phases) {
    Project p{row.id,
              row.client_id,
              row.name,
              row.code,
              row.color_index,
              row.billable_by_default != 0,
              row.rate_cents,
              row.vorna_phase_required != 0,
              {}};
    if (row.vorna_project_id) {
        for (const auto& ph : phases) {
            if (ph.archived == 0 && ph.vorna_project_id == *row.vorna_project_id) {
                p.phases.push_back(ProjectPhase{ph.id, ph.name});
            }
        }
    }
    return p;
}

db::DbResult<std::vector<Project>> State::projects() {
    auto s = store.lock();
    auto phases = s->db.vorna_phases();
    if (!phases) return core::fail(std::move(phases).error());
    auto rows = s->db.projects(false);
    if (!rows) return core::fail(std::move(rows).error());
    std::vector<Project> out;
    for (const auto& row : *rows)
        out.push_back(Project::from_row(row, *phases));
    return out;
}

db::DbResult<std::size_t> State::flush_segments() {
    std::vector<ClosedSegment> taken;
    std::optional<ClosedSegment> open_now;
    {
        const std::int64_t now = now_ms();
        const std::uint64_t clock = capture_clock();
        auto seg = segmenter.lock();
        taken.swap(seg->closed);
        if (seg->open) {
            ClosedSegment would =
                capture::segment::finish(*seg->open, std::max(now, seg->open->started_at), clock,
                                         capture::CloseReason::Focus);
            if (!capture::segment::should_drop(seg->min_active_ms, seg->min_passive_ms, would,
                                               seg->open->had_input)) {
                open_now = std::move(would);
            }
        }
    }
    const std::size_t count = taken.size();
    std::size_t written = 0;
    std::optional<db::DbError> failure;
    {
        auto s = store.lock();
        for (; written < taken.size(); ++written) {
            const ClosedSegment& seg = taken[written];
            std::optional<std::string> existing;
            if (s->open_row && same_segment(*s->open_row, seg.started_at, seg.app.exe_name)) {
                existing = s->open_row->id;
            }
            auto w = write_segment(s->db, *this, seg, false, existing);
            if (!w) {
                failure = std::move(w).error();
                break;
            }
            if (existing) s->open_row.reset();
        }
        if (!failure) {
            // The open row follows the open segment; a row whose segment was dropped or folded
            // away goes.
            if (s->open_row && !(open_now && same_segment(*s->open_row, open_now->started_at,
                                                          open_now->app.exe_name))) {
                auto del = s->db.execute(
                    "DELETE FROM activity_segments WHERE id = ?1 AND ended_at IS NULL",
                    s->open_row->id);
                if (!del) {
                    failure = std::move(del).error();
                } else {
                    s->open_row.reset();
                }
            }
            if (!failure && open_now) {
                std::optional<std::string> existing;
                if (s->open_row) existing = s->open_row->id;
                auto w = write_segment(s->db, *this, *open_now, true, existing);
                if (!w) {
                    failure = std::move(w).error();
                } else {
                    s->open_row = OpenRow{*w, open_now->started_at, open_now->app.exe_name};
                }
            }
        }
    }
    if (written < taken.size()) {
        // Not stored yet: back to the front of the list, ahead of anything closed meanwhile.
        auto seg = segmenter.lock();
        seg->closed.insert(
            seg->closed.begin(),
            std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(written)),
            std::make_move_iterator(taken.end()));
    }
    if (failure) return core::fail(std::move(*failure));
    return count;
}

db::DbResult<> State::touch_heartbeat() {
    auto s = store.lock();
    return s->db.touch_heartbeat(now_ms());
}

namespace {

bool titles_alike(const std::string& a, const std::string& b) {
    auto wa = capture::segment::words(a);
    auto wb = capture::segment::words(b);
    if (wa.empty() && wb.empty()) return true;
    std::size_t j = 0;
    for (const auto& w : wa) {
        if (std::find(wb.begin(), wb.end(), w) != wb.end()) ++j;
    }
    const std::size_t denom = wa.size() + wb.size() - j;
    if (denom == 0) return false;
    return static_cast<float>(j) / static_cast<float>(denom) >= 0.34f;
}

std::int64_t clipped_duration(std::int64_t duration, std::int64_t part, std::int64_t span) {
    if (part >= span) return duration;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(duration, part, &product)) {
        product = (duration < 0) != (part < 0) ? std::numeric_limits<std::int64_t>::min()
                                               : std::numeric_limits<std::int64_t>::max();
    }
    const std::int64_t r = static_cast<std::int64_t>(product / span);
    return r < 0 ? 0 : r;
}

}  // namespace

db::DbResult<std::vector<SegmentGroup>> load_blocks(db::Db& db, std::int64_t from,
                                                    std::int64_t to) {
    auto before = db.segments_running_across(from, from - 7'200'000);
    if (!before) return core::fail(std::move(before).error());
    auto inside = db.segments_started_in(from, to);
    if (!inside) return core::fail(std::move(inside).error());
    std::vector<ClosedSegment> segs;
    for (const auto* list : {&*before, &*inside}) {
        for (const auto& row : *list) {
            ClosedSegment c;
            const std::int64_t start = std::max(row.started_at, from);
            const std::int64_t end = std::max(std::min(row.ended_at, to), start);
            std::int64_t span = row.ended_at - row.started_at;
            if (span < 2) span = 1;
            c.duration_ms = static_cast<std::uint64_t>(
                std::max<std::int64_t>(0, clipped_duration(row.duration_ms, end - start, span)));
            c.started_at = start;
            c.ended_at = end;
            c.app = capture::AppIdentity{row.exe_name, row.display_name, std::nullopt};
            c.url = row.host;
            c.title = row.window_title;
            c.title_from = capture::parse_title_from(row.title_from);
            segs.push_back(std::move(c));
        }
    }
    std::vector<std::vector<const ClosedSegment*>> groups;
    for (const auto& s : segs) {
        if (!groups.empty()) {
            const ClosedSegment& b = *groups.back().back();
            const bool same_app =
                b.app.exe_name == s.app.exe_name && !(b.url && s.url && *b.url != *s.url);
            if (same_app && s.started_at - b.ended_at <= 60'000 && titles_alike(b.title, s.title)) {
                groups.back().push_back(&s);
                continue;
            }
        }
        groups.push_back({&s});
    }
    std::vector<SegmentGroup> out;
    for (const auto& g : groups) {
        SegmentGroup sg;
        sg.app = g.front()->app;
        sg.started_at = g.front()->started_at;
        sg.ended_at = g.back()->ended_at;
        sg.segment_count = g.size();
        const ClosedSegment* best = g.front();
        std::uint64_t active = 0;
        for (const auto* m : g) {
            if (!sg.url && m->url) sg.url = m->url;
            active = active > std::numeric_limits<std::uint64_t>::max() - m->duration_ms
                         ? std::numeric_limits<std::uint64_t>::max()
                         : active + m->duration_ms;
            if (m->duration_ms >= best->duration_ms) best = m;
        }
        sg.active_ms = active;
        sg.title = best->title;
        sg.title_from = best->title_from;
        out.push_back(std::move(sg));
    }
    return out;
}

}  // namespace quorvel::agent
