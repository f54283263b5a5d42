#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "quorvel/intelligence/rules.hpp"

namespace quorvel::intelligence {

namespace {

// RE2 gives two thirds of its budget to the forward program, which is the one an unanchored
// yes-or-no search runs; this makes that program's limit exactly kPatternSizeLimit.
constexpr std::int64_t kRe2MaxMem = static_cast<std::int64_t>(kPatternSizeLimit) * 3 / 2;

struct KeyView {
    std::string_view pattern;
    bool sensitive;
};

struct Key {
    std::string pattern;
    bool sensitive;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept {
        return std::hash<std::string_view>{}(k.pattern) ^ (k.sensitive ? 0x9e3779b97f4a7c15u : 0u);
    }
    std::size_t operator()(const Key& k) const noexcept {
        return (*this)(KeyView{k.pattern, k.sensitive});
    }
};

struct KeyEq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.pattern, k.sensitive}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        KeyView x = view(a);
        KeyView y = view(b);
        return x.sensitive == y.sensitive && x.pattern == y.pattern;
    }
};

}  // namespace

Pattern::Pattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

bool Pattern::search(std::string_view subject) const {
    return re_->Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(),
                      re2::RE2::UNANCHORED, nullptr, 0);
}

struct PatternCache::Impl {
    mutable std::mutex mutex;
    // Null marks a pattern that cannot be compiled.
    std::unordered_map<Key, std::shared_ptr<const Pattern>, KeyHash, KeyEq> entries;
};

PatternCache::PatternCache() : impl_(std::make_unique<Impl>()) {}
PatternCache::~PatternCache() = default;

std::shared_ptr<const Pattern> PatternCache::get(std::string_view pattern, bool case_sensitive) {
    std::lock_guard lock(impl_->mutex);
    auto& entries = impl_->entries;
    if (entries.size() > kMaxEntries) entries.clear();
    auto it = entries.find(KeyView{pattern, case_sensitive});
    if (it == entries.end()) {
        std::shared_ptr<const Pattern> compiled;
        if (auto r = rules::compile_pattern(pattern, case_sensitive); r.ok()) {
            compiled = std::make_shared<const Pattern>(std::move(r).value());
        }
        it = entries.emplace(Key{std::string(pattern), case_sensitive}, std::move(compiled)).first;
    }
    return it->second;
}

bool PatternCache::search(std::string_view pattern, bool case_sensitive, std::string_view subject) {
    auto compiled = get(pattern, case_sensitive);
    return compiled && compiled->search(subject);
}

std::size_t PatternCache::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->entries.size();
}

namespace rules {

core::Result<Pattern, Error> compile_pattern(std::string_view pattern, bool case_sensitive) {
    // A text longer than the bound is refused up front: parsing a multi-megabyte pattern takes
    // RE2 seconds, and the cache compiles under its lock.
    if (pattern.size() > kPatternSizeLimit) return core::fail(Error::pattern_too_large());
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    options.set_case_sensitive(case_sensitive);
    options.set_max_mem(kRe2MaxMem);
    options.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) {
        if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
            return core::fail(Error::pattern_too_large());
        }
        return core::fail(Error::pattern(re->error()));
    }
    return Pattern(std::move(re));
}

PatternCache& pattern_cache() {
    // Never destroyed, so threads still matching at exit find it intact.
    static PatternCache* cache = new PatternCache();
    return *cache;
}

}  // namespace rules

}  // namespace quorvel::intelligence
