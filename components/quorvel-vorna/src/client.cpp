/*
 * Implements the Vorna client and its pure helpers. projects sends a GET and passes the outcome to
 * VornaError::from_response, which turns a transport failure or a status of 400 and up into an
 * error. It then reads the body with Envelope::read, whose record readers refuse any known member
 * of the wrong type. put_line serializes an entry built by VornaEntry::create into a PUT under the
 * entry's id and takes Vorna's id from the answer. The checks on keys and entries, the error
 * sentences and the time formatting are free functions with no shared state.
 */
#include "quorvel/vorna/client.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/text.hpp"
#include "quorvel/core/time.hpp"

namespace quorvel::vorna {

namespace json = core::json;

namespace {

constexpr std::string_view kTarget = "quorvel_vorna::client";
// Used only when no HTTP answer arrived at all; the transport detail goes to the debug log
// instead.
constexpr std::string_view kNoAnswer =
    "Could not reach Vorna. Check your internet connection and try again.";
constexpr std::string_view kDefault401 =
    "Vorna would not accept that key. Paste a new one from Vorna to carry on.";
constexpr std::string_view kDefault403 =
    "That Vorna account is not allowed to log time. Ask whoever runs your Vorna account.";
constexpr std::string_view kDefault404 =
    "That project or phase no longer exists in Vorna. Import projects again.";
// The default for every 4xx status other than 401, 403, 404 and 429, not only for 422.
constexpr std::string_view kDefault422 = "Vorna would not accept this entry.";
constexpr std::string_view kDefault5xx = "Vorna could not be reached. Nothing was sent.";
constexpr std::size_t kDescriptionChars = 2000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z: the years of four digits.
constexpr std::int64_t kFirstMs = -62'167'219'200'000;
// rfc3339 formats instants outside kFirstMs..kLastMs as the epoch instead of passing them to
// core::rfc3339_utc.
constexpr std::int64_t kLastMs = 253'402'300'799'999;

using Unreadable = core::Result<bool, std::string>;

// Reads the members of an object that the record knows; unknown members are skipped. Each
// reader refuses a null and a value of another type.
const json::Value* member(const json::Value& obj, const char* name) {
    // Returns null when the member is absent, so callers can tell absence apart from an explicit
    // JSON null.
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// An absent member fails as "missing"; a null or any other non-string value fails as "is not a
// text".
core::Result<std::string, std::string> required_text(const json::Value& obj, const char* name) {
    const auto* v = member(obj, name);
    if (!v) return core::fail(std::string("missing ") + name);
    if (!v->is_string()) return core::fail(std::string(name) + " is not a text");
    return v->get<std::string>();
}

core::Result<std::optional<std::string>, std::string> optional_text(const json::Value& obj,
                                                                    const char* name) {
    const auto* v = member(obj, name);
    // Absence and null both give an empty optional, so "code":null reads the same as having no
    // code.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return core::fail(std::string(name) + " is not a text");
    return std::optional<std::string>(v->get<std::string>());
}

core::Result<bool, std::string> flag(const json::Value& obj, const char* name) {
    const auto* v = member(obj, name);
    // An absent flag reads as false, but a null flag is refused because it is not a boolean.
    if (!v) return false;
    if (!v->is_boolean()) return core::fail(std::string(name) + " is not a flag");
    return v->get<bool>();
}

// Checks id, name, billable and archived in that order and returns the first failure's text as the
// reason.
core::Result<VornaPhase, std::string> read_phase(const json::Value& v) {
    if (!v.is_object()) return core::fail(std::string("a phase is not an object"));
    VornaPhase p;
    auto id = required_text(v, "id");
    if (!id) return core::propagate(id);
    auto name = required_text(v, "name");
    if (!name) return core::propagate(name);
    auto billable = flag(v, "billable");
    if (!billable) return core::propagate(billable);
    auto archived = flag(v, "archived");
    if (!archived) return core::propagate(archived);
    return VornaPhase{std::move(id).value(), std::move(name).value(), *billable, *archived};
}

// Reads id, code, name, client, the three flags and then phases, and stops at the first member
// that fails. Members it does not know are never looked at.
core::Result<VornaProject, std::string> read_project(const json::Value& v) {
    if (!v.is_object()) return core::fail(std::string("a project is not an object"));
    VornaProject p;
    auto id = required_text(v, "id");
    if (!id) return core::propagate(id);
    p.id = std::move(id).value();
    auto code = optional_text(v, "code");
    if (!code) return core::propagate(code);
    p.code = std::move(code).value();
    auto name = required_text(v, "name");
    if (!name) return core::propagate(name);
    p.name = std::move(name).value();
    auto client = optional_text(v, "client");
    if (!client) return core::propagate(client);
    p.client = std::move(client).value();
    // Each pair holds a wire name and a pointer to the field it fills, so one loop reads all three
    // flags; "phaseRequired" fills phase_required.
    for (auto [key, field] :
         {std::pair{"billable", &p.billable}, std::pair{"archived", &p.archived},
          std::pair{"phaseRequired", &p.phase_required}}) {
        auto f = flag(v, key);
        if (!f) return core::propagate(f);
        *field = *f;
    }
    // An absent phases member leaves the list empty, while a null one fails the array check.
    if (const auto* phases = member(v, "phases")) {
        if (!phases->is_array()) return core::fail(std::string("phases is not a list"));
        for (const auto& item : *phases) {
            auto phase = read_phase(item);
            if (!phase) return core::propagate(phase);
            p.phases.push_back(std::move(phase).value());
        }
    }
    return p;
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool all_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), is_hex);
}

// Checks the 8-4-4-4-12 layout: hyphens exactly at offsets 8, 13, 18 and 23, and hex digits of
// either case everywhere else.
bool is_hyphenated_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

// Accepts four spellings, told apart by length: 32 bare hex digits, 36 hyphenated, 38 hyphenated
// inside braces, and 45 with a "urn:uuid:" prefix.
bool is_uuid(std::string_view s) {
    if (s.size() == 32) return all_hex(s);
    if (s.size() == 36) return is_hyphenated_uuid(s);
    if (s.size() == 38)
        return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
    if (s.size() == 45) return s.substr(0, 9) == "urn:uuid:" && is_hyphenated_uuid(s.substr(9));
    return false;
}

// Rounds seconds to the nearest minute, half up, then clamps to 1..1440; zero and negative input
// give 1. For example, 89 s is 1 minute with 29 s left over, so 1; 90 s rounds up to 2; 29 s
// rounds to 0 and is raised to 1.
std::int32_t minutes_of(std::int64_t seconds) {
    if (seconds <= 0) return 1;
    // (seconds + 30) / 60 without overflow near the top of the range.
    const std::int64_t m = seconds / 60 + ((seconds % 60) >= 30 ? 1 : 0);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(m, 1, 1440));
}

}  // namespace

// A json::parse failure passes on the parser's own text as the reason. Otherwise the root must be
// an object holding a "projects" array, and each item must read as a project; the first item that
// fails ends the read.
core::Result<Envelope, std::string> Envelope::read(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed) return core::fail(parsed.error().text());
    if (!parsed->is_object()) return core::fail(std::string("the answer is not an object"));
    const auto* list = member(*parsed, "projects");
    if (!list) return core::fail(std::string("missing projects"));
    if (!list->is_array()) return core::fail(std::string("projects is not a list"));
    Envelope out;
    for (const auto& item : *list) {
        auto project = read_project(item);
        if (!project) return core::propagate(project);
        out.projects.push_back(std::move(project).value());
    }
    return out;
}

std::string to_string(KeyProblem problem) {
    switch (problem) {
        case KeyProblem::Empty:
            return "paste the key from Vorna here first";
        case KeyProblem::WrongPrefix:
            return "a Vorna key starts with " + std::string(kKeyPrefix);
        case KeyProblem::WrongLength:
            return "that key is the wrong length. Copy the whole thing from Vorna, including " +
                   std::string(kKeyPrefix);
        case KeyProblem::NotHex:
            break;
    }
    return "that key has characters a Vorna key cannot contain. Try copying it again";
}

// Runs its checks on the trimmed text in a fixed order: empty, prefix, total length, then hex. The
// length covers the whole key, 9 prefix characters plus 64 hex digits. So "key_" followed by 64
// hex digits fails as WrongPrefix, and the hex check only ever sees exactly 64 characters.
core::Result<std::string, KeyProblem> ApiKey::parse(std::string_view text) {
    const std::string_view t = core::text::trim(text);
    if (t.empty()) return core::fail(KeyProblem::Empty);
    if (t.substr(0, kKeyPrefix.size()) != kKeyPrefix) return core::fail(KeyProblem::WrongPrefix);
    if (t.size() != kKeyLength) return core::fail(KeyProblem::WrongLength);
    if (!all_hex(t.substr(kKeyPrefix.size()))) return core::fail(KeyProblem::NotHex);
    return std::string(t);
}

std::string to_string(EntryProblem problem) {
    switch (problem) {
        case EntryProblem::NotUuid:
            return "this entry's id is not a UUID, so Vorna has nowhere to file it";
        case EntryProblem::EndsBeforeStart:
            return "this entry ends before it starts";
        case EntryProblem::NoProject:
            break;
    }
    return "this entry has no project in Vorna";
}

// Checks the id first, then the project, then the order of the two instants, so an entry with
// several problems reports the earliest one. The project check trims, but the stored project id is
// the text as given.
core::Result<VornaEntry, EntryProblem> VornaEntry::create(
    std::string_view id, std::string_view project_id, const std::optional<std::string>& phase_id,
    std::int64_t started_ms, std::int64_t ended_ms, std::int64_t seconds, std::string_view zone,
    std::string_view description, std::string_view fallback_zone) {
    if (!is_uuid(id)) return core::fail(EntryProblem::NotUuid);
    if (core::text::trim(project_id).empty()) return core::fail(EntryProblem::NoProject);
    if (ended_ms < started_ms) return core::fail(EntryProblem::EndsBeforeStart);
    VornaEntry e;
    e.id = std::string(id);
    e.project_id = std::string(project_id);
    // A zone that is not a name is replaced by fallback_zone, which is not checked itself, and
    // zone_substituted records the swap.
    if (is_zone_name(zone)) {
        e.timezone = std::string(zone);
    } else {
        e.timezone = std::string(fallback_zone);
        e.zone_substituted = true;
    }
    const std::string_view d = core::text::trim(description);
    // A blank description stays absent, so body leaves that member out.
    if (!d.empty()) e.description = core::text::take_chars(d, kDescriptionChars);
    if (phase_id) {
        const std::string_view p = core::text::trim(*phase_id);
        // A phase id that trims to nothing is dropped, the same as having no phase.
        if (!p.empty()) e.phase_id = std::string(p);
    }
    e.started_at = rfc3339(started_ms);
    e.ended_at = rfc3339(ended_ms);
    // The duration comes from the seconds argument, not from the two instants.
    e.duration_minutes = minutes_of(seconds);
    return e;
}

std::string VornaEntry::body() const {
    // An ordered object keeps insertion order, so the keys come out in the order written here. id
    // and zone_substituted are never part of the body.
    json::Ordered b = json::Ordered::object();
    b["projectId"] = project_id;
    if (phase_id) b["phaseId"] = *phase_id;
    b["startedAt"] = started_at;
    b["endedAt"] = ended_at;
    b["timezone"] = timezone;
    b["durationMinutes"] = duration_minutes;
    if (description) b["description"] = *description;
    b["source"] = source;
    return json::dump(b);
}

VornaError VornaError::unreadable(std::string_view what) {
    return unavailable("Vorna answered with something Quorvel could not read (" +
                       std::string(what) + ").");
}

// Any status below 400, including 3xx, is handed on unchanged. 401 and 403 become KeyRefused, 404
// Gone, 429 RateLimited, any other 4xx Refused, and 500 and up Unavailable. Every case except 429
// takes error.message from the body when it is there, else its default sentence.
core::Result<platform::HttpResponse, VornaError> VornaError::from_response(
    platform::HttpResult outcome) {
    if (!outcome) {
        core::log::debug(kTarget, "vorna transport failure", {{"t", outcome.error().display()}});
        return core::fail(unavailable(std::string(kNoAnswer)));
    }
    if (outcome->status < 400) return std::move(outcome).value();
    const int status = outcome->status;
    const std::string& body = outcome->body;
    switch (status) {
        case 401:
            return core::fail(key_refused(error_message(body, kDefault401)));
        case 403:
            return core::fail(key_refused(error_message(body, kDefault403)));
        case 404:
            return core::fail(gone(error_message(body, kDefault404)));
        case 429:
            // Qualified because, inside the class, the member retry_after_secs hides the free
            // function of the same name. The body is ignored for a 429.
            return core::fail(
                rate_limited(::quorvel::vorna::retry_after_secs(outcome->header("Retry-After"))));
        default:
            break;
    }
    if (status < 500) return core::fail(refused(error_message(body, kDefault422)));
    return core::fail(unavailable(error_message(body, kDefault5xx)));
}

// RateLimited carries no message, so it gets a fixed sentence; the wait itself is kept in
// retry_after_secs().
std::string VornaError::to_string() const {
    if (kind_ == Kind::RateLimited) return "Vorna asked us to slow down";
    return message_;
}

// RateLimited falls through with Unavailable, so it maps to the Unavailable code with the fixed
// slow-down sentence.
core::Error to_core(const VornaError& e) {
    using Code = core::Error::Code;
    switch (e.kind()) {
        case VornaError::Kind::KeyRefused:
            return {Code::Denied, e.to_string()};
        case VornaError::Kind::Gone:
            return {Code::NotFound, e.to_string()};
        case VornaError::Kind::Refused:
            return {Code::InvalidArgument, e.to_string()};
        case VornaError::Kind::RateLimited:
        case VornaError::Kind::Unavailable:
            break;
    }
    return {Code::Unavailable, e.to_string()};
}

VornaClient::VornaClient(std::string_view base_url, std::shared_ptr<platform::HttpClient> http,
                         std::chrono::milliseconds timeout)
    : base_(base_url), http_(std::move(http)), timeout_(timeout) {
    while (!base_.empty() && base_.back() == '/')
        base_.pop_back();
}

VResult<std::vector<VornaProject>> VornaClient::projects(std::string_view key) {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = base_ + "/v1/projects";
    req.headers = {{"Authorization", bearer(key)}};
    req.timeout = timeout_;
    auto answer = VornaError::from_response(http_->send(req));
    if (!answer) return core::propagate(answer);
    auto envelope = Envelope::read(answer->body);
    if (!envelope) {
        // The parse reason only reaches the debug log; the user sees the general unreadable
        // sentence.
        core::log::debug(kTarget, "unreadable project list", {{"e", envelope.error()}});
        return core::fail(VornaError::unreadable("the project list"));
    }
    return std::move(envelope->projects);
}

VResult<PutOutcome> VornaClient::put_line(std::string_view key, const VornaEntry& entry) {
    platform::HttpRequest req;
    req.method = "PUT";
    // The entry id goes into the path, so repeated PUTs of the same entry go to the same path.
    req.url = base_ + "/v1/time-entries/" + entry.id;
    req.headers = {{"Authorization", bearer(key)}, {"Content-Type", "application/json"}};
    req.body = entry.body();
    req.timeout = timeout_;
    auto answer = VornaError::from_response(http_->send(req));
    if (!answer) return core::propagate(answer);
    auto parsed = json::parse(answer->body);
    // A success body that is not a JSON object is unreadable, and so is one whose id is absent or
    // not a string.
    if (!parsed || !parsed->is_object()) return core::fail(VornaError::unreadable("an entry"));
    const auto* id = member(*parsed, "id");
    if (!id || !id->is_string()) return core::fail(VornaError::unreadable("an entry with no id"));
    // created is true only for 201; any other status below 400 counts as an update.
    return PutOutcome{id->get<std::string>(), answer->status == 201};
}

// Only a string at error.message counts. A top-level message, an error that is not an object, or a
// message that is not a string all give the fallback.
std::string error_message(std::string_view body, std::string_view fallback) {
    auto parsed = json::parse(body);
    if (parsed && parsed->is_object()) {
        const auto* error = member(*parsed, "error");
        if (error && error->is_object()) {
            const auto* message = member(*error, "message");
            if (message && message->is_string()) return message->get<std::string>();
        }
    }
    return std::string(fallback);
}

std::string bearer(std::string_view key) {
    return "Bearer " + std::string(key);
}

bool is_zone_name(std::string_view text) {
    if (text == "UTC") return true;
    // Apart from "UTC", a name needs a "/" that is not its first character and no white space
    // anywhere. So "Berlin", "/etc/x", "Europe/Ber lin" and "+02:00" are all refused.
    if (text.find('/') == std::string_view::npos || text.starts_with('/')) return false;
    std::size_t pos = 0;
    while (const auto c = core::text::next_char(text, pos)) {
        if (core::text::is_white_space(*c)) return false;
    }
    return true;
}

std::string rfc3339(std::int64_t unix_ms) {
    // -1 is in range and formats as 1969-12-31T23:59:59Z, while kLastMs + 1 is out of range and
    // gives the epoch.
    if (unix_ms < kFirstMs || unix_ms > kLastMs) return "1970-01-01T00:00:00Z";
    return core::rfc3339_utc(unix_ms);
}

std::uint64_t retry_after_secs(const std::optional<std::string>& header) {
    constexpr std::uint64_t kDefault = 5;
    if (!header) return kDefault;
    std::string_view t = core::text::trim(*header);
    // One leading "+" is allowed after trimming; a sign on its own leaves nothing, which gives the
    // default.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return kDefault;
    std::uint64_t value = 0;
    for (char c : t) {
        // Only decimal digits count, so "-3", "1.5" and an HTTP date all give the default.
        if (c < '0' || c > '9') return kDefault;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Stops before value * 10 + digit would pass the largest uint64 value; such a header gives
        // the default of 5, not 60.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
        value = value * 10 + digit;
    }
    // Clamping turns "0" into 1 and "120" into 60.
    return std::clamp<std::uint64_t>(value, 1, 60);
}

}  // namespace quorvel::vorna
