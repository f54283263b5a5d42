/*
 * Runs the agent's periodic automation: each tick files the time that rule groups matched, then
 * runs a Vorna sync when one is due, then an optional portal step. Filing reads yesterday's and
 * today's suggestion groups and keeps those of enabled rules set to auto-file, or of every enabled
 * rule when auto-accept is on. For each such group it either lengthens the rule's adjacent entry
 * or confirms new entries for the stretch. The store lock is taken per step, not across a tick;
 * Vorna sync state is shared through the status lock, and runs are serialised by the sync lock.
 */
#include "quorvel/agent/runtime/auto.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/classify.hpp"
#include "quorvel/agent/capture/day_proposals.hpp"
#include "quorvel/agent/capture/filing.hpp"
#include "quorvel/agent/sync/online.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/entries.hpp"
#include "quorvel/db/learning.hpp"
#include "quorvel/db/rules.hpp"
#include "quorvel/db/vorna.hpp"

namespace quorvel::agent::automation {

namespace log = core::log;

namespace {

constexpr std::string_view kTarget = "quorvel_agent::auto";

// What filing needs of a rule, keyed by rule id: its creation time bounds the earliest time filed
// for it, and a disabled rule is skipped.
struct Candidate {
    std::int64_t created_at = 0;
    bool enabled = false;
};

// The day's rule groups, from one read of the store.
db::DbResult<day::Suggestions> rule_groups(State& state, std::int64_t from, std::int64_t to,
                                           std::int64_t now) {
    auto read = state.read();
    // Rules and ranking come from the same read as the rows, so blocks are suggested against one
    // view of the store.
    auto inputs = state.suggestion_inputs(read);
    if (!inputs) return core::propagate(inputs);
    db::Db& db = read.db();
    // Entries and dismissals are read up to kLongestAwayMs past the day's end, not only to it.
    const std::int64_t horizon = to + day::kLongestAwayMs;
    day::DayRows rows;
    auto entries = db::entries::entries_overlapping(db, from, horizon);
    if (!entries) return core::propagate(entries);
    rows.entries = std::move(entries).value();
    auto dismissed = db::learning::dismissed_overlapping(db, from, horizon);
    if (!dismissed) return core::propagate(dismissed);
    rows.dismissed = std::move(dismissed).value();
    auto blocks = classify::suggest_blocks(db, from, to, now, (*inputs)->rules, (*inputs)->ranking);
    if (!blocks) return core::propagate(blocks);
    rows.blocks = std::move(blocks).value();
    auto phases = db::vorna::vorna_phases(db);
    if (!phases) return core::propagate(phases);
    rows.phases = std::move(phases).value();
    return day::suggestion_groups(rows, from, to, now);
}

// Extends the rule's entry that ends adjacent the stretch's start, when no other entry lies in
// the time the extension would cover. Whether it did; the caller holds the store.
db::DbResult<bool> try_extend(db::Db& db, const day::SuggestionGroup& g, std::int64_t start,
                              std::int64_t end, std::int64_t now) {
    auto adjacent = db::entries::rule_entry_ending_near(db, g.rule_id, g.project_id, g.phase_id,
                                                        start, kExtendWithinMs);
    if (!adjacent) return core::propagate(adjacent);
    // No entry of this rule ends within kExtendWithinMs of the stretch's start, so there is
    // nothing to extend.
    if (!*adjacent) return false;
    const db::entries::RuleEntryRow entry = **adjacent;
    // An entry that ends after the stretch starts overlaps it; the caller then files the stretch
    // as new entries.
    if (start < entry.ended_at) return false;
    // Not only the gap before the stretch: an entry inside it (one too short to split the rule's
    // group) would be covered twice. Such a stretch is filed piece by piece instead.
    auto covered = db::entries::entries_overlapping(db, entry.ended_at, end);
    if (!covered) return core::propagate(covered);
    // The entry itself may appear in the result; any other row in the covered time rejects the
    // extension.
    for (const auto& other : *covered) {
        if (other.id != entry.id) return false;
    }

    // The generated description of the entry's current span is taken before extending, to tell
    // afterwards whether the entry still carries it.
    auto old_auto = day::auto_description(db, entry.started_at, entry.ended_at);
    if (!old_auto) return core::propagate(old_auto);
    auto spanned = db::entries::entries_overlapping(db, entry.started_at, entry.ended_at);
    if (!spanned) return core::propagate(spanned);
    std::string current;
    // If the entry is not among the rows, current stays empty.
    for (const auto& e : *spanned) {
        if (e.id == entry.id) current = e.description;
    }
    auto changed = db::entries::extend_entry(db, entry.id, end, now);
    if (!changed) return core::propagate(changed);
    // Segments are linked only when a row actually changed, and the start is read afresh from the
    // store.
    if (*changed > 0) {
        auto started = db::entries::entry_started_at(db, entry.id);
        if (!started) return core::propagate(started);
        if (*started) {
            auto linked = db::entries::link_segments(db, entry.id, **started, end);
            if (!linked) return core::propagate(linked);
        }
    }
    // Only a description still equal to the generated one is regenerated for the longer span; any
    // other text is kept.
    if (current == *old_auto) {
        auto fresh = day::auto_description(db, entry.started_at, end);
        if (!fresh) return core::propagate(fresh);
        auto set = db::entries::set_entry_description(db, entry.id, *fresh, now);
        if (!set) return core::propagate(set);
    }
    // True even when extend_entry changed no row, so the caller counts the group as filed.
    return true;
}

}  // namespace

core::Res<std::size_t> file_rule_matches(State& state, std::int64_t now) {
    std::map<std::string, Candidate> candidates;
    {
        const bool every_rule = state.auto_accept();
        auto s = state.store.lock();
        auto rules = db::rules::all(s->db);
        if (!rules) return core::propagate(rules);
        for (const auto& r : *rules) {
            if (every_rule || r.auto_file != 0) {
                candidates[r.id] = Candidate{r.created_at, r.enabled != 0};
            }
        }
    }
    // With no candidate rules the days are not read at all.
    if (candidates.empty()) return std::size_t{0};

    const LocalDate today = local_date(now);
    const LocalDate yesterday{std::chrono::sys_days(today) - std::chrono::days(1)};
    std::size_t filed = 0;
    // Yesterday is read too, so groups of a day that has ended can still be filed once they
    // settle.
    for (const LocalDate date : {yesterday.ok() ? yesterday : today, today}) {
        const auto [from, to] = day_bounds(date);
        auto found = rule_groups(state, from, to, now);
        if (!found) return core::propagate(found);
        for (const auto& g : found->groups) {
            const auto rule = candidates.find(g.rule_id);
            if (rule == candidates.end() || !rule->second.enabled) continue;
            // A group that ended before the rule existed, or less than kSettleMs ago, is left for
            // a later tick.
            if (g.ended_at <= rule->second.created_at || now - g.ended_at < kSettleMs) continue;
            // Time before the rule was created is never filed: a group from 9:00 for a rule
            // created at 9:30 is filed from 9:30.
            const std::int64_t start = std::max(g.started_at, rule->second.created_at);
            {
                auto s = state.store.lock();
                // The longer entry, its links and its description together.
                auto extended = db::all_or_nothing(
                    s->db, [&] { return try_extend(s->db, g, start, g.ended_at, now); });
                if (!extended) return core::propagate(extended);
                // A successful extension counts as one filed group.
                if (*extended) {
                    ++filed;
                    continue;
                }
            }
            // The lock's scope has ended here; the stretch is confirmed as new entries tagged with
            // this rule, and each returned id counts.
            FilingStretch stretch{start,        g.ended_at, g.project_id, g.phase_id,
                                  std::nullopt, "rule",     g.rule_id};
            auto ids = day::confirm_entries(state, stretch);
            if (!ids) return core::propagate(ids);
            filed += ids->size();
        }
    }
    if (filed > 0) log::info(kTarget, "filed what rules matched", {{"filed", filed}});
    return filed;
}

void sync_vorna(State& state, std::int64_t now, const vorna::BlockingSleep& sleep) {
    // Does nothing unless automatic sync is on and a key is stored; a failed key read is only
    // logged.
    if (!state.vorna_auto_sync()) return;
    auto key = vorna::stored_key(state);
    if (!key) {
        log::warn(kTarget, "could not sync automatically", {{"e", key.error().text()}});
        return;
    }
    if (!*key) return;
    std::optional<std::int64_t> imported_at;
    {
        auto status = state.vorna.status.lock();
        // Once a stop note is set no automatic sync runs, and none runs before retry_at either.
        if (status->stop_note) return;
        if (status->retry_at && now < *status->retry_at) return;
        imported_at = status->last_import_at;
    }
    // Counts are read under the store lock, which is released before the sync runs.
    db::DbResult<db::VornaSyncCounts> counts = [&state] {
        auto s = state.store.lock();
        State::keep_counts_level(*s);
        return db::vorna::vorna_counts(s->db);
    }();
    if (!counts) {
        log::warn(kTarget, "could not sync automatically", {{"e", counts.error().text()}});
        return;
    }
    // Skipped when the last import is at most kCatalogueAgeMs old and nothing is ready or stale;
    // with ready at 1 the same import age still syncs.
    if (imported_at && now - *imported_at <= kCatalogueAgeMs && counts->ready == 0 &&
        counts->stale_lines == 0) {
        return;
    }

    // sync_lock keeps two syncs from running at once; the status lock is taken only after the sync
    // returns.
    std::lock_guard guard(state.vorna.sync_lock);
    auto report = vorna::sync(state, sleep);
    auto status = state.vorna.status.lock();
    status->last_run_at = now;
    // A run that could not start backs off by kBackOffMs and keeps the error text.
    if (!report) {
        log::info(kTarget, "automatic sync could not run", {{"e", report.error().text()}});
        status->retry_at = now + kBackOffMs;
        status->last_note = report.error().text();
        return;
    }
    if (report->imported) status->last_import_at = now;
    // The first outcome still pending, if any.
    const auto pending = std::find_if(report->outcomes.begin(), report->outcomes.end(),
                                      [](const auto& o) { return o.state == "pending"; });
    if (report->stopped && report->stopped_by_rate_limit) {
        // Rate limits pass: try again after the back-off rather than waiting for a new key.
        log::warn(kTarget, "automatic sync stopped", {{"reason", *report->stopped}});
        status->retry_at = now + kBackOffMs;
        status->last_note = *report->stopped;
    } else if (report->stopped) {
        log::warn(kTarget, "automatic sync stopped: Vorna refused the key");
        status->stop_note = *report->stopped;
    } else if (pending != report->outcomes.end()) {
        status->retry_at = now + kBackOffMs;
        status->last_note = pending->message;
    } else if (report->read_failed && report->sent == 0) {
        status->retry_at = now + kBackOffMs;
        status->last_note = *report->read_failed;
    } else {
        // A clean run clears both, so the next tick may sync again, subject to the import age and
        // counts check.
        status->retry_at.reset();
        status->last_note.reset();
    }
    if (report->sent > 0) {
        log::info(kTarget, "synced to Vorna automatically", {{"sent", report->sent}});
    }
}

// The step ignores the send's result.
PortalStep portal_send() {
    // The send logs its own failures.
    return [](State& state, std::int64_t now) { (void)online::auto_send(state, now); };
}

void tick(State& state, const Options& options) {
    const std::int64_t now = state.now_ms();
    // A filing failure is logged and does not keep the Vorna sync or the portal step from running.
    if (auto filed = file_rule_matches(state, now); !filed) {
        log::warn(kTarget, "could not file what rules matched", {{"e", filed.error().text()}});
    }
    sync_vorna(state, now, options.vorna_sleep);
    if (options.portal) options.portal(state, now);
}

asio::awaitable<void> task(std::shared_ptr<State> state, Sleep sleep, asio::any_io_executor pool,
                           Options options) {
    // The first tick waits kFirstWait; later ticks are kPause apart, counted from the end of the
    // previous tick.
    co_await sleep(kFirstWait);
    for (;;) {
        // tick runs on the pool executor; state and options are captured by reference and live in
        // this coroutine frame for the loop's life.
        co_await on_pool(pool, [&state, &options] {
            tick(*state, options);
            return true;
        });
        co_await sleep(kPause);
    }
}

}  // namespace quorvel::agent::automation
