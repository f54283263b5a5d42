// Day lines: bringing one key's lines up to date, finding or making a line, putting it, waiting
// out rate limits and recording Vorna's refusals.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/sync/vorna.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/vorna_sync.hpp"

namespace quorvel::agent::vorna {

namespace log = core::log;
using client::VornaEntry;
using client::VornaError;
using db::SyncEntryRow;
using db::VornaLineRow;

namespace {

// Brings one key's Vorna lines for one day up to date with the store. sync_key reads the whole
// day's lines and the key's ready entries under one store lock. It then puts each open line of the
// key again through sync_line when entries joined, left or wait, and sends newcomers with the
// newest open line or, when the key has none, on a line that line_for finds or makes. send_day
// builds the day from line_span and line_description, puts it through put_with_retry, and records
// the acceptance, a pending outcome or a block. block_line may pass the joining entries to another
// line and call send_day again. Each step takes the store lock for itself and releases it before
// any put.
constexpr std::string_view kTarget = "quorvel_agent::vorna";
constexpr std::int64_t kMinuteMs = 60'000;

// An entry's length in ms, never negative. An entry that ends before it starts counts as zero
// rather than lowering a total, and the subtraction saturates instead of overflowing.
std::int64_t length_of(const SyncEntryRow& e) {
    return std::max<std::int64_t>(0, core::sat_sub(e.entry.ended_at, e.entry.started_at));
}

// Begins a transaction, runs body, and commits only when body succeeds. If begin fails, body never
// runs. If body fails, its error is returned and tx goes out of scope without a commit.
template <class Body>
db::DbResult<> in_transaction(db::Db& db, Body&& body) {
    auto tx = db.begin();
    if (!tx) return core::propagate(tx);
    if (auto r = body(); !r) return r;  // dropped unfinished: rolled back
    return tx->commit();
}

// Stops at the first failed unlink. Both callers run it inside in_transaction, so a failure part
// way is rolled back with the rest of that transaction.
db::DbResult<> unlink_all(db::Db& db, const std::vector<std::string>& leaving,
                          const std::string& line_id) {
    for (const auto& id : leaving) {
        if (auto r = db::vorna::unlink_entry(db, id, line_id); !r) {
            return core::propagate(r);
        }
    }
    return {};
}

}  // namespace

// The sleeper for real runs. Each rate-limit wait in put_with_retry blocks the calling thread for
// the whole retry-after.
BlockingSleep thread_sleep() {
    return [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
}

// Minutes are the rounded sum of the entry lengths. Start is the earliest start and end is the
// latest end. The end is moved later when the covered time is shorter than the minutes, so the
// span can hold them.
LineSpan line_span(const std::vector<SyncEntryRow>& entries, Rounding option,
                   std::int64_t day_start, std::int64_t day_end) {
    std::int64_t total = 0;
    for (const auto& e : entries)
        total = core::sat_add(total, length_of(e));
    LineSpan out;
    // The clamp applies after rounding: any value below 1 becomes 1, so even a day of zero-length
    // entries reports one minute, and any value above 1440 becomes 1440.
    out.minutes = std::clamp<std::int64_t>(rounding::round_minutes(option, total), 1, 1440);
    // With no entries, start and end keep the values LineSpan gives them, and only minutes is set.
    if (entries.empty()) return out;
    const auto earliest = std::min_element(
        entries.begin(), entries.end(),
        [](const auto& a, const auto& b) { return a.entry.started_at < b.entry.started_at; });
    // entries is non-empty past the check above, so front() is valid here.
    std::int64_t last_end = entries.front().entry.ended_at;
    for (const auto& e : entries)
        last_end = std::max(last_end, e.entry.ended_at);
    out.start = earliest->entry.started_at;
    // An entry that ends before the earliest start cannot make end fall before start.
    out.end = std::max(last_end, out.start);
    const std::int64_t span = out.minutes * kMinuteMs;  // at most a day: cannot overflow
    // Example: entries from 09:00 to 09:10 with minutes at 15. The covered time is 10 min, which
    // is less than 15, so end moves to 09:15.
    if (core::sat_sub(out.end, out.start) < span) {
        out.end = core::sat_add(out.start, span);
        // When stretching passes day_end, end is pinned at day_end, or at the last entry's end if
        // that is later. start is then pulled back by the span, but never before day_start.
        // Example: one entry from 23:55 to 23:58 with 15 minutes and day_end at midnight gives
        // 23:45 to midnight.
        if (out.end > day_end) {
            out.end = std::max(last_end, day_end);
            out.start = std::max(day_start, core::sat_sub(out.end, span));
        }
    }
    return out;
}

// Identical trimmed descriptions are merged and their lengths summed. The texts are ordered by
// total time, longest first, and the first five are joined with "; ". Example: seven distinct
// texts show five, followed by "; and 2 more". Blank descriptions are skipped, so when every
// description is blank the result is empty.
std::string line_description(const std::vector<SyncEntryRow>& entries) {
    std::map<std::string, std::int64_t> by_text;
    for (const auto& e : entries) {
        const std::string_view t = core::text::trim(e.entry.description);
        if (t.empty()) continue;
        auto& sum = by_text[std::string(t)];
        sum = core::sat_add(sum, length_of(e));
    }
    std::vector<std::pair<std::string, std::int64_t>> texts(by_text.begin(), by_text.end());
    // The map yields texts in alphabetical order, and stable_sort keeps that order among equal
    // times, so the same entries always give the same text.
    std::stable_sort(texts.begin(), texts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    const std::size_t shown = std::min<std::size_t>(texts.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += "; ";
        out += texts[i].first;
    }
    if (texts.size() > 5) out += "; and " + std::to_string(texts.size() - 5) + " more";
    return out;
}

namespace {

// The lines of the key's day and the ready entries of the key, under one hold.
struct KeyRows {
    std::vector<VornaLineRow> lines;  // every line of the day
    std::vector<SyncEntryRow> entries;
};

// Both reads happen under one lock, so the lines and the entries come from the same moment of the
// store. The lines cover every key of the day, which line_for needs in order to find empty open
// lines of other keys.
db::DbResult<KeyRows> key_rows(SyncRun& run, const LineKey& key) {
    const auto [day_start, day_end] = day_bounds(key.day);
    KeyRows rows;
    auto s = run.state.store.lock();
    auto l = db::vorna::vorna_lines_of_day(s->db, format_date(key.day));
    if (!l) return core::propagate(l);
    rows.lines = std::move(l).value();
    auto e =
        db::vorna::ready_entries_of_key(s->db, key.project_id, key.phase_id, day_start, day_end);
    if (!e) return core::propagate(e);
    rows.entries = std::move(e).value();
    return rows;
}

// Keeps the store's order. sync_key treats the last line kept as the newest.
std::vector<VornaLineRow> open_lines_of(const std::vector<VornaLineRow>& lines,
                                        const LineKey& key) {
    std::vector<VornaLineRow> out;
    for (const auto& l : lines) {
        if (l.project_id == key.project_id && l.phase_id == key.phase_id && l.state == "open") {
            out.push_back(l);
        }
    }
    return out;
}

// Pending entries on no line yet.
std::vector<SyncEntryRow> newcomers_of(const std::vector<SyncEntryRow>& entries) {
    std::vector<SyncEntryRow> out;
    for (const auto& e : entries) {
        if (!e.entry.vorna_line_id && e.entry.sync_state == "pending") out.push_back(e);
    }
    return out;
}

// Reads the entries the store has linked to the line, under a short lock of its own.
db::DbResult<std::vector<db::VornaLineEntryRow>> held_by(SyncRun& run, const std::string& line_id) {
    auto s = run.state.store.lock();
    return db::vorna::entries_of_vorna_line(s->db, line_id);
}

// One open line of the key: put again when an entry joins, leaves or waits; a line left with
// no entry only lets the leaving ones go.
db::DbResult<> sync_line(SyncRun& run, const VornaLineRow& line, const LineKey& key,
                         const std::vector<SyncEntryRow>& entries,
                         const std::vector<SyncEntryRow>& joining) {
    auto held = held_by(run, line.id);
    if (!held) return core::propagate(held);
    std::vector<SyncEntryRow> mine;
    std::set<std::string> mine_ids;
    bool any_pending = false;
    // mine holds the ready entries that point at this line. Any entry the store still links to the
    // line but that is not among them is leaving.
    for (const auto& e : entries) {
        if (e.entry.vorna_line_id == line.id) {
            mine.push_back(e);
            mine_ids.insert(e.entry.id);
            any_pending = any_pending || e.entry.sync_state == "pending";
        }
    }
    std::vector<std::string> leaving;
    for (const auto& h : *held) {
        if (!mine_ids.count(h.id)) leaving.push_back(h.id);
    }
    // Nothing joined, nothing left and nothing waits, so the line as last put still holds and no
    // put is made.
    if (leaving.empty() && joining.empty() && !any_pending) return {};

    std::vector<SyncEntryRow> to_send = mine;
    to_send.insert(to_send.end(), joining.begin(), joining.end());
    // The put carries the line's whole day, mine plus joining, not only the changes, because
    // send_day rebuilds the span and the description from the entries it receives. In the same
    // commit it unlinks the leaving entries.
    if (!to_send.empty()) return send_day(run, line, key, to_send, leaving);
    auto s = run.state.store.lock();
    return in_transaction(s->db, [&] { return unlink_all(s->db, leaving, line.id); });
}

}  // namespace

// The key's open lines are synced in store order, and only the last one receives the newcomers.
// The first store failure returns at once.
db::DbResult<> sync_key(SyncRun& run, const LineKey& key) {
    auto rows = key_rows(run, key);
    if (!rows) return core::propagate(rows);
    const std::vector<VornaLineRow> key_lines = open_lines_of(rows->lines, key);
    const std::vector<SyncEntryRow> newcomers = newcomers_of(rows->entries);
    // Newcomers join the newest open line.
    for (std::size_t i = 0; i < key_lines.size(); ++i) {
        const bool newest = i + 1 == key_lines.size();
        const std::vector<SyncEntryRow> joining = newest ? newcomers : std::vector<SyncEntryRow>{};
        if (auto r = sync_line(run, key_lines[i], key, rows->entries, joining); !r) return r;
        // A stop that put_with_retry recorded in the report ends the loop and returns success,
        // leaving the remaining lines for a later run.
        if (run.report.stopped) return {};
    }
    // With open lines, the newcomers already went to the newest one above. Only a key with no open
    // line needs line_for.
    if (key_lines.empty() && !newcomers.empty()) {
        auto line = line_for(run, key, rows->lines);
        if (!line) return core::propagate(line);
        return send_day(run, *line, key, newcomers, {});
    }
    return {};
}

// Prefers to reuse an open line of the day that holds no entries, whatever its key, and retargets
// it with take_over_line. A count of 0 from take_over_line moves on to the next candidate. With no
// line taken, a new open line is inserted with a fresh id. The lock is held across the reads and
// the writes.
db::DbResult<VornaLineRow> line_for(SyncRun& run, const LineKey& key,
                                    const std::vector<VornaLineRow>& lines) {
    const std::int64_t now = run.state.now_ms();
    auto s = run.state.store.lock();
    std::vector<VornaLineRow> candidates;
    for (const auto& l : lines) {
        if (l.state != "open") continue;
        auto held = db::vorna::entries_of_vorna_line(s->db, l.id);
        if (!held) return core::propagate(held);
        if (held->empty()) candidates.push_back(l);
    }
    // Orders lines that already have minutes before lines without them, and keeps store order
    // within each group.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.minutes.has_value() && !b.minutes.has_value();
    });
    for (auto& c : candidates) {
        auto taken = db::vorna::take_over_line(s->db, c.id, key.project_id, key.phase_id, now);
        if (!taken) return core::propagate(taken);
        if (*taken > 0) {
            c.project_id = key.project_id;
            c.phase_id = key.phase_id;
            return c;
        }
    }
    VornaLineRow fresh{run.state.new_id(),   key.project_id, key.phase_id,
                       format_date(key.day), "open",         std::nullopt,
                       std::nullopt};
    if (auto r = db::vorna::insert_line(s->db, fresh.id, fresh.project_id, fresh.phase_id,
                                        fresh.day, now);
        !r) {
        return core::propagate(r);
    }
    return fresh;
}

// entries must not be empty, because the earliest entry is dereferenced for the Vorna project and
// the time zone. Every caller passes a non-empty list.
db::DbResult<> send_day(SyncRun& run, const VornaLineRow& line, const LineKey& key,
                        const std::vector<SyncEntryRow>& entries,
                        const std::vector<std::string>& leaving) {
    const auto [day_start, day_end] = day_bounds(key.day);
    const LineSpan span = line_span(entries, run.rounding, day_start, day_end);
    const auto earliest = std::min_element(
        entries.begin(), entries.end(),
        [](const auto& a, const auto& b) { return a.entry.started_at < b.entry.started_at; });
    // The duration is sent in seconds, taken from the rounded minutes. The project and the entry's
    // time zone come from the earliest entry, and the description covers all the entries.
    auto made = VornaEntry::create(line.id, earliest->entry.vorna_project_id, key.phase_id,
                                   span.start, span.end, span.minutes * 60, earliest->entry.tz_name,
                                   line_description(entries), run.state.time_zone_name());
    // An entry that cannot be built blocks the line without splitting it.
    if (!made) return block_line(run, line, key, entries, client::to_string(made.error()), false);
    if (made->zone_substituted) run.report.substituted_zone = true;

    auto put = put_with_retry(run, *made);
    // The stop is already recorded in the report, so nothing is written.
    if (std::holds_alternative<Stopped>(put)) return {};
    if (const auto* error = std::get_if<VornaError>(&put)) {
        const std::string sentence = error->to_string();
        // Gone marks the catalogue as stale and blocks without splitting. Refused blocks and may
        // split. Any other error only reports the line as pending and returns success, so the run
        // goes on.
        switch (error->kind()) {
            case VornaError::Kind::Gone:
                run.report.catalogue_is_stale = true;
                return block_line(run, line, key, entries, sentence, false);
            case VornaError::Kind::Refused:
                return block_line(run, line, key, entries, sentence, true);
            default:
                run.report.outcomes.push_back({line.id, "pending", sentence});
                return {};
        }
    }
    const auto& accepted = std::get<client::PutOutcome>(put);
    const std::int64_t now = run.state.now_ms();
    std::uint32_t newly_sent = 0;
    {
        auto s = run.state.store.lock();
        // The acceptance, each entry's sent mark and the unlinks commit together. A failure leaves
        // the line and its entries as they were before the put.
        auto done = in_transaction(s->db, [&]() -> db::DbResult<> {
            if (auto r = db::vorna::accept_line(s->db, line.id, made->duration_minutes, accepted.id,
                                                now);
                !r) {
                return r;
            }
            for (const auto& e : entries) {
                auto marked =
                    db::vorna::mark_entry_sent(s->db, e.entry.id, line.id, e.updated_at, now);
                if (!marked) return core::propagate(marked);
                // An entry counts only when the store reports it marked and it was pending, so
                // putting already-sent entries again adds nothing to entries_sent.
                if (*marked && e.entry.sync_state == "pending") ++newly_sent;
            }
            return unlink_all(s->db, leaving, line.id);
        });
        if (!done) return done;
    }
    // The counters change only after the commit has succeeded.
    run.report.entries_sent += newly_sent;
    run.report.sent += 1;
    log::debug(
        kTarget, "day accepted by Vorna",
        {{"line", line.id}, {"minutes", made->duration_minutes}, {"created", accepted.created}});
    return {};
}

// Retries only on rate limits, each time sleeping for the retry_after the error carries. Every
// wait counts against run.waits, which is kept for the whole run rather than per put, so after
// kMostWaits waits the run stops. A refused key also stops the run. Any other error goes back to
// the caller.
PutResult put_with_retry(SyncRun& run, const VornaEntry& entry) {
    for (;;) {
        auto put = run.client->put_line(run.key, entry);
        if (put) return std::move(put).value();
        VornaError error = std::move(put).error();
        switch (error.kind()) {
            case VornaError::Kind::RateLimited:
                if (run.waits >= kMostWaits) {
                    run.report.stopped = std::string(kRateLimitStop);
                    run.report.stopped_by_rate_limit = true;
                    return Stopped{};
                }
                ++run.waits;
                log::info(kTarget, "rate limited by Vorna; waiting",
                          {{"retry_after_secs", error.retry_after_secs()}});
                run.sleep(std::chrono::seconds(error.retry_after_secs()));
                continue;
            case VornaError::Kind::KeyRefused:
                log::warn(kTarget, "Vorna refused the key; stopping the sync");
                run.report.stopped = error.to_string();
                return Stopped{};
            default:
                return error;
        }
    }
}

// Marks the line blocked with the sentence. Entries not yet on the line are either attached to it
// and share the block, or, when splitting is allowed, the line has minutes and there are such
// entries, left off and sent on another line. All of these writes commit in one transaction.
db::DbResult<> block_line(SyncRun& run, const VornaLineRow& line, const LineKey& key,
                          const std::vector<SyncEntryRow>& entries, const std::string& sentence,
                          bool splitting_allowed) {
    std::vector<SyncEntryRow> joining;
    for (const auto& e : entries) {
        if (e.entry.vorna_line_id != line.id) joining.push_back(e);
    }
    const bool split = splitting_allowed && line.minutes.has_value() && !joining.empty();
    const std::int64_t now = run.state.now_ms();
    {
        auto s = run.state.store.lock();
        auto done = in_transaction(s->db, [&]() -> db::DbResult<> {
            if (auto r = db::vorna::set_line_blocked(s->db, line.id, sentence, now); !r) return r;
            if (!split) {
                for (const auto& e : joining) {
                    if (auto r = db::vorna::attach_entry(s->db, e.entry.id, line.id); !r) return r;
                }
            }
            auto blocked = db::vorna::block_pending_of_line(s->db, line.id, sentence);
            if (!blocked) return core::propagate(blocked);
            return {};
        });
        if (!done) return done;
    }
    run.report.blocked += 1;
    run.report.outcomes.push_back({line.id, "blocked", sentence});
    if (!split) return {};
    // The day's lines are read again after the commit, so line_for sees the state that was just
    // written for this line.
    std::vector<VornaLineRow> lines;
    {
        auto s = run.state.store.lock();
        auto l = db::vorna::vorna_lines_of_day(s->db, line.day);
        if (!l) return core::propagate(l);
        lines = std::move(l).value();
    }
    auto other = line_for(run, key, lines);
    if (!other) return core::propagate(other);
    // The joining entries go to the other line with nothing leaving, since they were never linked
    // to this one.
    return send_day(run, *other, key, joining, {});
}

// Blocks one entry by its id, apart from any line. The outcome is reported under the entry's id
// rather than a line id.
db::DbResult<> block_entry(SyncRun& run, const std::string& entry_id, const std::string& sentence) {
    {
        auto s = run.state.store.lock();
        if (auto r = db::vorna::block_entry(s->db, entry_id, sentence, run.state.now_ms()); !r) {
            return r;
        }
    }
    run.report.blocked += 1;
    run.report.outcomes.push_back({entry_id, "blocked", sentence});
    return {};
}

}  // namespace quorvel::agent::vorna
