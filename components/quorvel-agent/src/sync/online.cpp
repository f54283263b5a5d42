// Hours to the portal: switches, the device token, connecting, switching off and the send round.
#include "quorvel/agent/sync/online.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "quorvel/agent/base/local_time.hpp"
#include "quorvel/agent/base/state.hpp"
#include "quorvel/agent/capture/day_totals.hpp"
#include "quorvel/agent/rules/rules_online.hpp"
#include "quorvel/agent/sync/portal_client.hpp"
#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/saturating.hpp"
#include "quorvel/core/siphash.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/db/db.hpp"
#include "quorvel/db/error.hpp"
#include "quorvel/db/settings.hpp"
#include "quorvel/vorna/client.hpp"

namespace quorvel::agent {

namespace log = core::log;
namespace keys = db::settings;
using core::json::Value;

namespace online {

namespace {

constexpr std::string_view kTarget = "quorvel_agent::online";

// A refusal for the state things are in (not connected, switched off, signed out).
core::Failure<core::Error> sentence(std::string_view text) {
    return core::fail(core::Error::conflict(std::string(text)));
}

}  // namespace

// Trims the stored text, allows one leading '+' but not "+-" or "++", and parses the rest as a
// whole decimal number: " +1700 " gives 1700, "+-5", "12ab", an out-of-range value or a missing
// key all give 0. A plain "-5" still parses to -5. auto_send also uses it to read the last unfiled
// check time.
std::int64_t parse_since(const std::optional<std::string>& stored) {
    if (!stored) return 0;
    std::string_view t = core::text::trim(*stored);
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.starts_with('-') || t.starts_with('+')) return 0;
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
    return v;
}

// Reads the since value, then the three on/off switches through a key-to-field table, then the
// descriptions switch. The first failed database read stops the whole read and propagates, so a
// caller never gets settings that are only partly filled in.
db::DbResult<OnlineSettings> read_settings(db::Db& db) {
    OnlineSettings out;
    auto since = keys::get(db, keys::kOnlineSince);
    if (!since) return core::propagate(since);
    out.since = parse_since(*since);
    // Each pair points at the member it fills, so adding a switch here needs only one more pair.
    for (const auto& [key, field] : {std::pair{keys::kOnlineEnabled, &out.enabled},
                                     std::pair{keys::kOnlineAuto, &out.auto_send},
                                     std::pair{keys::kOnlineUnfiled, &out.unfiled}}) {
        auto v = keys::get(db, key);
        if (!v) return core::propagate(v);
        *field = keys::is_on(*v);
    }
    auto descriptions = keys::get(db, keys::kOnlineDescriptions);
    if (!descriptions) return core::propagate(descriptions);
    out.descriptions = keys::descriptions_on(*descriptions);
    return out;
}

// Reads through the state's read view rather than the locked store that the writers in this file
// use.
core::Res<OnlineSettings> settings(State& state) {
    auto s = state.read();
    auto read = read_settings(s.db());
    if (!read) return core::propagate(read);
    return *read;
}

core::Res<> set_setting(State& state, std::string_view key, std::string_view value) {
    auto s = state.store.lock();
    if (auto r = keys::put(s->db, key, value); !r) return core::propagate(r);
    return {};
}

// Both device_token and connect go through this check, so a stored token of the wrong length or
// prefix counts as no token at all.
bool is_valid_token(std::string_view token) {
    return token.size() == kDeviceTokenLength && token.starts_with(kDeviceTokenPrefix);
}

// A machine without a secret store, or with a stored token that fails is_valid_token, gives an
// empty result and not an error, so callers report "not connected" instead of failing. Only a
// failed read from the store is an error.
core::Res<std::optional<std::string>> device_token(State& state) {
    const auto store = state.secret_store();
    if (!store) return std::optional<std::string>();
    auto got = store->get(kDeviceTokenKey);
    if (!got) return core::propagate(got);
    if (!*got || !is_valid_token(**got)) return std::optional<std::string>();
    return std::move(got).value();
}

// With no secret store there is nothing to remove, so this succeeds.
core::Res<> forget_device_token(State& state) {
    const auto store = state.secret_store();
    if (!store) return {};
    if (auto r = store->remove(kDeviceTokenKey); !r) return core::propagate(r);
    return {};
}

// Returns a token that is already stored without calling the portal, so calling this again is
// harmless. Otherwise it needs, in this order, a secret store and a signed-in account, then asks
// the portal for a token. The token is saved only after it passes is_valid_token, and its value is
// never logged; only the shortened account id is.
core::Res<std::string> connect(State& state) {
    auto stored = device_token(state);
    if (!stored) return core::propagate(stored);
    if (*stored) return std::move(**stored);

    const auto store = state.secret_store();
    if (!store) {
        return core::fail(core::Error::unavailable(
            "This computer has nowhere safe to keep the portal's key, so Quorvel portal cannot be "
            "used here."));
    }
    const auto account = state.account();
    if (!account) return sentence("Sign in to Quorvel first.");

    auto token = state.portal()->connect(account->account_id);
    if (!token) return core::propagate(token);
    // A token of another length would read back as none: every later send would fail while
    // this connection looked fine.
    if (!is_valid_token(*token)) {
        return core::fail(
            core::Error::unavailable("Quorvel portal did not connect this computer."));
    }
    if (auto r = store->set(kDeviceTokenKey, *token); !r) {
        return core::propagate(r);
    }
    log::info(kTarget, "connected to the portal",
              {{"account", account::abbreviated(account->account_id)}});
    return std::move(token).value();
}

// Along with the switch, it clears the record of which daily totals were sent and sets the last
// check time to 0. Both states of the switch therefore begin with no memory of earlier unfiled
// sends.
db::DbResult<> put_unfiled(db::Db& db, bool on) {
    if (auto r = keys::put(db, keys::kOnlineUnfiled, on ? "true" : "false"); !r) {
        return core::propagate(r);
    }
    if (auto r = keys::put(db, keys::kOnlineUnfiledSent, ""); !r) return core::propagate(r);
    if (auto r = keys::put(db, keys::kOnlineUnfiledChecked, "0"); !r) return core::propagate(r);
    return {};
}

// Turns sending, automatic sending and unfiled totals off, then marks the rules as switched off.
// It writes without a transaction of its own, so callers wrap it in one.
db::DbResult<> put_all_off(db::Db& db) {
    if (auto r = keys::put(db, keys::kOnlineEnabled, "false"); !r) return core::propagate(r);
    if (auto r = keys::put(db, keys::kOnlineAuto, "false"); !r) return core::propagate(r);
    if (auto r = put_unfiled(db, false); !r) return r;
    return rules_online::put_switched_off(db);
}

// The token is forgotten first; if that fails, no setting is changed. The in-memory rules status
// is dropped only after the transaction commits.
core::Res<> switch_off_after_delete(State& state) {
    if (auto r = forget_device_token(state); !r) return r;
    {
        // Every switch and the marks at once: never sending on with rules off, or the reverse.
        auto s = state.store.lock();
        auto stored = db::all_or_nothing(s->db, [&]() -> db::DbResult<> {
            if (auto r = put_all_off(s->db); !r) return r;
            if (auto r = db::online::clear_online_marks(s->db); !r) return core::propagate(r);
            return {};
        });
        if (!stored) return core::propagate(stored);
    }
    rules_online::forget_status(state);
    log::info(kTarget, "the portal no longer holds this computer's hours; sending is off");
    return {};
}

// A deleted row becomes only its id and its change time. For a live entry, duration is whole
// seconds from the millisecond span, truncated and never below 0: a start of 1000 and an end of
// 62500 give 61, and an end before the start gives 0. The description goes only when its switch is
// on and it is not blank after trimming. A zone name that vorna does not recognise is replaced by
// the machine's zone.
PortalEntry portal_entry(const db::OnlineEntryRow& row, bool descriptions,
                         std::string_view machine_zone) {
    if (row.deleted) return DeletedEntry{row.id, row.updated_at};
    LiveEntry e;
    e.id = row.id;
    e.project_id = row.project_id;
    e.stage = row.phase_name;
    const std::string_view text = core::text::trim(row.description);
    if (descriptions && !text.empty()) e.description = std::string(text);
    e.started_at = row.started_at;
    e.ended_at = row.ended_at;
    e.duration_seconds = std::max<std::int64_t>(0, (row.ended_at - row.started_at) / 1000);
    e.timezone = vorna::is_zone_name(row.tz_name) ? row.tz_name : std::string(machine_zone);
    e.updated_at = row.updated_at;
    return e;
}

// Builds each project with the same fields, in the same order of projects, that
// PortalClient::send_projects puts in its body. Any change to a field that is sent, or to the
// order of the list, therefore changes the fingerprint and makes projects_due send again.
std::string projects_hash(std::span<const db::OnlineProject> projects) {
    Value list = Value::array();
    for (const auto& p : projects) {
        list.push_back(Value::array(
            {p.id, p.name, p.client ? Value(*p.client) : Value(), p.color_index, p.billable != 0}));
    }
    return core::fingerprint(core::json::dump(list));
}

// Runs its work once per store: after kOnlineZonesChecked is on, it returns 0 at once. Every zone
// name already sent that vorna does not recognise has its entries unmarked, so they wait again and
// portal_entry resends them with the machine's zone. The flag is written only after every unmark
// succeeds, so a failure leaves the next call to try again. The count is the total number of rows
// changed.
core::Res<std::int64_t> resend_for_time_zones(State& state) {
    std::int64_t count = 0;
    {
        auto s = state.store.lock();
        auto checked = keys::get(s->db, keys::kOnlineZonesChecked);
        if (!checked) return core::propagate(checked);
        if (keys::is_on(*checked)) return std::int64_t{0};
        auto names = db::online::sent_zone_names(s->db);
        if (!names) return core::propagate(names);
        for (const auto& name : *names) {
            if (vorna::is_zone_name(name)) continue;
            auto changed = db::online::unmark_zone(s->db, name);
            if (!changed) return core::propagate(changed);
            count += *changed;
        }
        if (auto r = keys::put(s->db, keys::kOnlineZonesChecked, "true"); !r) {
            return core::propagate(r);
        }
    }
    if (count > 0) {
        log::info(kTarget, "sending hours again so the portal has their real time zone",
                  {{"count", count}});
    }
    return count;
}

core::Res<UnfiledDays> unfiled_days(State& state, std::int64_t now) {
    UnfiledDays out;
    // Day 0 is today's local date, so the list runs from today backwards, newest first.
    const auto today = std::chrono::sys_days(local_date(now));
    std::vector<LocalDate> dates;
    std::vector<handlers::Window> windows;
    for (int p = 0; p < kUnfiledDays; ++p) {
        const LocalDate date(today - std::chrono::days(p));
        // A date that falls off the calendar ends the list early, so it can hold fewer than
        // kUnfiledDays days.
        if (!date.ok()) break;
        const auto [start, end] = day_bounds(date);
        dates.push_back(date);
        windows.push_back(handlers::Window{start, end});
    }
    // Every day from one read of the store.
    auto totals = handlers::days_totals(state, windows);
    if (!totals) return core::propagate(totals);
    for (std::size_t i = 0; i < dates.size(); ++i) {
        // Whole seconds, truncated and never below 0: 90500 ms gives 90.
        const std::int64_t seconds = std::max<std::int64_t>(0, (*totals)[i].unfiled_ms / 1000);
        out.all.push_back(UnfiledDay{format_date(dates[i]), seconds});
    }

    std::optional<std::string> stored;
    {
        auto s = state.store.lock();
        auto v = keys::get(s->db, keys::kOnlineUnfiledSent);
        if (!v) return core::propagate(v);
        stored = std::move(v).value();
    }
    std::map<std::string, std::int64_t> sent;
    if (stored) {
        // The stored record is a JSON object from day to seconds, as written by keep_unfiled_sent.
        // If it cannot be read, or any value is not an integer, the whole record is dropped, and
        // every day then counts as changed.
        auto parsed = core::json::parse(*stored);
        if (parsed && parsed->is_object()) {
            for (const auto& [day, value] : parsed->items()) {
                const auto n = core::json::to_int64(value);
                if (!n) {
                    sent.clear();
                    break;
                }
                sent[day] = *n;
            }
        }
    }
    for (const auto& d : out.all) {
        const auto it = sent.find(d.day);
        // A day is sent again when it was never recorded or its total differs from the recorded
        // one, so unchanged days stay off the wire.
        if (it == sent.end() || it->second != d.seconds) out.changed.push_back(d);
    }
    return out;
}

core::Res<SendOutcome> finish_send(State& state, std::int64_t since, SendOutcome outcome,
                                   const std::optional<PortalError>& last) {
    // A Revoked answer means the portal dropped this computer, so every switch goes off and the
    // token is forgotten. The outcome is marked stopped and nothing is counted as waiting. Any
    // other portal failure only sets the note, and that can replace a kPortalFull note left by
    // send_entries.
    if (last && last->kind() == PortalError::Kind::Revoked) {
        if (auto r = switch_off_after_delete(state); !r) return core::propagate(r);
        outcome.stopped = true;
        outcome.note = std::string(kHoursDeleted);
    } else if (last) {
        outcome.note = last->display();
    }
    auto s = state.store.lock();
    if (!outcome.stopped) {
        State::keep_counts_level(*s);
        auto waiting = db::online::count_online_waiting(s->db, since);
        if (!waiting) return core::propagate(waiting);
        outcome.waiting = *waiting;
    } else {
        outcome.waiting = 0;
    }
    // The last sent time moves only when the portal actually got or removed something; a round
    // where everything was refused leaves it as it was.
    if (outcome.sent + outcome.removed > 0) {
        if (auto r = keys::put(s->db, keys::kOnlineLastSentAt, std::to_string(state.now_ms()));
            !r) {
            return core::propagate(r);
        }
        log::info(
            kTarget, "sent hours to the portal",
            {{"sent", outcome.sent}, {"removed", outcome.removed}, {"refused", outcome.refused}});
    }
    return outcome;
}

namespace {

// The portal failure that ends a round early; none to go on.
using PortalStop = std::optional<PortalError>;

// The settings and the token of a round that may run.
struct RoundStart {
    OnlineSettings settings;
    std::string token;
};

// Checks the switch before the token, so a computer that is switched off and not connected is told
// it is switched off. Both refusals are conflict errors, not portal failures.
core::Res<RoundStart> round_start(State& state) {
    auto read = settings(state);
    if (!read) return core::propagate(read);
    if (!read->enabled) return sentence(kSwitchedOff);
    auto stored = device_token(state);
    if (!stored) return core::propagate(stored);
    if (!*stored) return sentence(kNotConnected);
    return RoundStart{*read, std::move(**stored)};
}

// The projects as the portal gets them, and whether they go this round: they changed since the
// last send, or an entry waits that may name a project the portal has not seen.
struct ProjectsDue {
    std::vector<db::OnlineProject> projects;
    std::string hash;
    bool due = false;
};

// Holds the store lock for the whole check. A missing stored hash never equals the new one, so a
// first round always sends the projects.
core::Res<ProjectsDue> projects_due(State& state, std::int64_t since) {
    ProjectsDue out;
    auto s = state.store.lock();
    auto list = db::online::projects_with_clients(s->db);
    if (!list) return core::propagate(list);
    out.projects = std::move(list).value();
    out.hash = projects_hash(out.projects);
    auto stored_hash = keys::get(s->db, keys::kOnlineProjectsHash);
    if (!stored_hash) return core::propagate(stored_hash);
    State::keep_counts_level(*s);
    auto waiting = db::online::count_online_waiting(s->db, since);
    if (!waiting) return core::propagate(waiting);
    out.due = *stored_hash != out.hash || *waiting > 0;
    return out;
}

// Projects first, so every entry's project is known at the portal.
core::Res<PortalStop> send_projects(State& state, Portal& portal, const std::string& token,
                                    std::int64_t since) {
    // Sends in slices of kProjectChunk: with a chunk of 100, 250 projects go as 100, 100 and 50.
    // The hash is stored only after every slice is accepted, so a failure partway sends the full
    // list again next round. An empty list that is due sends nothing but still stores its hash.
    auto read = projects_due(state, since);
    if (!read) return core::propagate(read);
    if (!read->due) return PortalStop();
    const auto& projects = read->projects;
    for (std::size_t at = 0; at < projects.size(); at += kProjectChunk) {
        const std::size_t n = std::min(kProjectChunk, projects.size() - at);
        auto sent = portal.send_projects(token, std::span(projects).subspan(at, n));
        if (!sent) return PortalStop(sent.error());
    }
    if (auto r = set_setting(state, keys::kOnlineProjectsHash, read->hash); !r) {
        return core::propagate(r);
    }
    return PortalStop();
}

// The next waiting entries, less those already sent this round: an entry changed while its
// batch was out waits for the next round rather than going twice in this one; the others still
// move on, so the round always ends.
core::Res<std::vector<db::OnlineEntryRow>> next_batch(State& state, std::int64_t since,
                                                      const std::set<std::string>& sent_ids) {
    std::vector<db::OnlineEntryRow> rows;
    {
        auto s = state.store.lock();
        auto batch = db::online::waiting_entries(s->db, since, kEntryBatch);
        if (!batch) return core::propagate(batch);
        rows = std::move(batch).value();
    }
    // If every row fetched was already sent this round, the batch comes back empty and
    // send_entries ends the round, even if other entries still wait.
    std::erase_if(rows, [&](const db::OnlineEntryRow& row) { return sent_ids.contains(row.id); });
    return rows;
}

// One batch as it goes out, with the change each entry is marked with once it went.
struct WireBatch {
    std::vector<PortalEntry> entries;
    std::vector<db::online::SentMark> marks;
    std::uint32_t deleted = 0;
};

// entries and marks are filled in the same order, one of each per row. Each mark keeps the
// updated_at that was sent, so a later edit leaves the entry waiting.
WireBatch wire_batch(const std::vector<db::OnlineEntryRow>& rows, bool descriptions,
                     std::string_view zone) {
    WireBatch out;
    for (const auto& row : rows) {
        out.entries.push_back(portal_entry(row, descriptions, zone));
        out.marks.push_back({row.id, row.updated_at});
        if (row.deleted) ++out.deleted;
    }
    return out;
}

core::Res<> mark_sent(State& state, const std::vector<db::online::SentMark>& marks) {
    auto s = state.store.lock();
    if (auto r = db::online::mark_sent(s->db, marks); !r) return core::propagate(r);
    return {};
}

// What the portal made of a batch: deleted entries were removed, rejected ones refused, the
// rest sent.
void count_batch(SendOutcome& outcome, std::int64_t batch_size, std::uint32_t deleted,
                 const Accepted& answer) {
    // Only the size of the batch, its deleted count and the rejected ids are used; the portal's
    // own accepted and deleted counts are not. A batch of 50 with 3 deleted and 2 rejected adds
    // removed 3, refused 2 and sent 45, and the sent count is never allowed below 0.
    const auto rejected = static_cast<std::int64_t>(answer.rejected.size());
    outcome.removed += deleted;
    outcome.refused += static_cast<std::uint32_t>(rejected);
    outcome.sent +=
        static_cast<std::uint32_t>(std::max<std::int64_t>(0, batch_size - deleted - rejected));
}

// Entries, in batches, up to the round's most; each is marked with the change that was sent, so
// one edited while its batch was out keeps waiting.
core::Res<PortalStop> send_entries(State& state, Portal& portal, const RoundStart& start,
                                   SendOutcome& outcome) {
    // The round ends on an empty batch, on a portal failure returned as a stop, or when the portal
    // reports it is full. It also ends once count reaches kEntriesPerRound, which the last batch
    // can overshoot. Ids are added to sent_ids before the send, and rows are marked only after the
    // portal answers. If marking fails, the error propagates and those rows are sent again in a
    // later round.
    const std::string zone = state.time_zone_name();
    std::int64_t count = 0;
    std::set<std::string> sent_ids;
    while (count < kEntriesPerRound) {
        auto rows = next_batch(state, start.settings.since, sent_ids);
        if (!rows) return core::propagate(rows);
        if (rows->empty()) break;
        for (const auto& row : *rows)
            sent_ids.insert(row.id);
        const WireBatch batch = wire_batch(*rows, start.settings.descriptions, zone);
        auto answer = portal.send_entries(start.token, batch.entries);
        if (!answer) return PortalStop(answer.error());
        if (auto r = mark_sent(state, batch.marks); !r) return core::propagate(r);
        const auto batch_size = static_cast<std::int64_t>(rows->size());
        count_batch(outcome, batch_size, batch.deleted, *answer);
        // Being full is not a stop: the round goes on to the unfiled totals with kPortalFull as
        // its note.
        if (answer->full) {
            outcome.note = std::string(kPortalFull);
            break;
        }
        count += batch_size;
    }
    return PortalStop();
}

// What was sent of every day, and when the days were last looked at.
core::Res<> keep_unfiled_sent(State& state, const UnfiledDays& days, std::int64_t now) {
    // Records every day in the window, not only the changed ones, so the days that did not change
    // stay marked as sent. The check time goes in alongside, which holds back auto_send's next
    // unfiled check.
    Value all = Value::object();
    for (const auto& d : days.all)
        all[d.day] = d.seconds;
    auto s = state.store.lock();
    if (auto r = keys::put(s->db, keys::kOnlineUnfiledSent, core::json::dump(all)); !r) {
        return core::propagate(r);
    }
    if (auto r = keys::put(s->db, keys::kOnlineUnfiledChecked, std::to_string(now)); !r) {
        return core::propagate(r);
    }
    return {};
}

// The unfiled totals of the days that changed since they were last sent.
core::Res<PortalStop> send_unfiled(State& state, Portal& portal, const std::string& token) {
    // Only changed days go to the portal. The record is written only after the portal accepts
    // them, so a failed send leaves them changed for the next round.
    const std::int64_t now = state.now_ms();
    auto days = unfiled_days(state, now);
    if (!days) return core::propagate(days);
    if (days->changed.empty()) return PortalStop();
    auto sent = portal.send_unfiled(token, days->changed);
    if (!sent) return PortalStop(sent.error());
    if (auto r = keep_unfiled_sent(state, *days, now); !r) return core::propagate(r);
    log::info(kTarget, "sent unfiled totals to the portal", {{"days", days->changed.size()}});
    return PortalStop();
}

}  // namespace

// round_start runs before the lock is taken, so a round that is switched off or not connected is
// refused without waiting. The order is time zones, projects, entries, then unfiled totals if
// their switch is on. A portal stop at any step goes straight to finish_send with the counts so
// far. The lock stays held through finish_send.
core::Res<SendOutcome> send_hours(State& state) {
    auto start = round_start(state);
    if (!start) return core::propagate(start);
    const auto portal = state.portal();
    // One portal round at a time: a send and a rules round never talk to it together.
    std::lock_guard round(state.online.round_lock);

    if (auto r = resend_for_time_zones(state); !r) return core::propagate(r);
    SendOutcome outcome;
    const std::int64_t since = start->settings.since;
    auto stop = send_projects(state, *portal, start->token, since);
    if (!stop) return core::propagate(stop);
    if (*stop) return finish_send(state, since, outcome, *stop);
    stop = send_entries(state, *portal, *start, outcome);
    if (!stop) return core::propagate(stop);
    if (*stop) return finish_send(state, since, outcome, *stop);
    if (start->settings.unfiled) {
        stop = send_unfiled(state, *portal, start->token);
        if (!stop) return core::propagate(stop);
        if (*stop) return finish_send(state, since, outcome, *stop);
    }
    return finish_send(state, since, outcome, std::nullopt);
}

// A failed round and a note on an unstopped round, such as a full portal, both set a back-off of
// kBackOffMs. A clean round clears the back-off and the note. A stopped round keeps its note but
// has no back-off, since sending is off by then. sat_add keeps a very large now from overflowing.
void record_auto_send(State& state, const core::Res<SendOutcome>& result, std::int64_t now) {
    if (!result) {
        log::info(kTarget, "an automatic send could not run", {{"e", result.error().text()}});
    }
    auto status = state.online.status.lock();
    if (!result) {
        status->back_off_until = core::sat_add(now, kBackOffMs);
        status->note = result.error().text();
    } else if (!result->note) {
        status->back_off_until.reset();
        status->note.reset();
    } else {
        status->note = result->note;
        if (result->stopped) {
            status->back_off_until.reset();
        } else {
            status->back_off_until = core::sat_add(now, kBackOffMs);
        }
    }
}

// Returns true only when a round was actually started, whatever its result. The switches, the
// token, an active back-off, waiting entries and the project hash are checked in that order, each
// stopping at the first reason not to send. Errors are logged as warnings and give false.
bool auto_send(State& state, std::int64_t now) {
    auto warn = [](const core::Error& e) {
        log::warn(kTarget, "could not send hours automatically", {{"e", e.text()}});
        return false;
    };
    auto read = settings(state);
    if (!read) return warn(read.error());
    if (!read->enabled || !read->auto_send) return false;
    auto token = device_token(state);
    if (!token) return warn(token.error());
    if (!*token) return false;
    {
        auto status = state.online.status.lock();
        if (status->back_off_until && now < *status->back_off_until) return false;
    }
    if (auto r = resend_for_time_zones(state); !r) return warn(r.error());

    bool due = false;
    {
        auto s = state.store.lock();
        State::keep_counts_level(*s);
        auto waiting = db::online::count_online_waiting(s->db, read->since);
        if (!waiting) return warn(db::to_core(waiting.error()));
        due = *waiting > 0;
        if (!due) {
            auto projects = db::online::projects_with_clients(s->db);
            if (!projects) return warn(db::to_core(projects.error()));
            auto stored = keys::get(s->db, keys::kOnlineProjectsHash);
            if (!stored) return warn(db::to_core(stored.error()));
            // A project hash that was never stored counts as changed.
            due = !*stored || **stored != projects_hash(*projects);
        }
    }
    if (!due && read->unfiled) {
        std::optional<std::string> checked;
        {
            auto s = state.store.lock();
            auto v = keys::get(s->db, keys::kOnlineUnfiledChecked);
            if (!v) return warn(db::to_core(v.error()));
            checked = std::move(v).value();
        }
        // Unfiled totals are looked at no more than once per kUnfiledCheckMs. The check time is
        // written before the totals are read, so a failed read still waits a full interval before
        // the next try.
        if (core::sat_sub(now, parse_since(checked)) < kUnfiledCheckMs) return false;
        if (auto r = set_setting(state, keys::kOnlineUnfiledChecked, std::to_string(now)); !r) {
            return warn(r.error());
        }
        auto days = unfiled_days(state, now);
        if (!days) return warn(days.error());
        due = !days->changed.empty();
    }
    if (!due) return false;

    auto result = send_hours(state);
    record_auto_send(state, result, now);
    return true;
}

}  // namespace online

namespace account {

// Keeps the first 12 of take_chars's units and always adds an ellipsis, even to an id that is
// shorter than that.
std::string abbreviated(std::string_view account_id) {
    return core::text::take_chars(account_id, 12) + "\u2026";
}

}  // namespace account
}  // namespace quorvel::agent
