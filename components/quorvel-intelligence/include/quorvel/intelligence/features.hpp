#pragma once
// Classifier features of a stretch (title words, token lists, token weights) and the confidence
// shown with a suggestion, from the acceptance history of its method.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvel/intelligence/rules.hpp"

namespace quorvel::intelligence {

inline constexpr std::array<std::string_view, 25> kStopWords = {
    "the",    "and",     "for",     "with",      "from",     "this",     "that",
    "you",    "your",    "new",     "open",      "untitled", "document", "google",
    "chrome", "mozilla", "firefox", "microsoft", "edge",     "windows",  "file",
    "edit",   "view",    "home",    "page"};

// Distinct lower-cased words of a raw title, in order of first appearance: pieces between
// non-alphanumeric characters, at least 3 bytes long, stop words dropped.
std::vector<std::string> title_words(std::string_view title);

// "exe:{exe_lower}", "host:{host}" when there is a host, then the title words.
std::vector<std::string> context_tokens(const Context& ctx);

// Whether some item equals the text, byte for byte.
bool contains_text(std::string_view text, std::span<const std::string> items);

struct TermWeights {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, float, Hash, std::equal_to<>> weights;
    float default_weight = 1.0f;

    float weight(std::string_view token) const;
    // Square root of the sum of squared weights; -0 for an empty list.
    float norm(std::span<const std::string> tokens) const;
};

enum class SuggestionMethod : std::uint8_t { Rule = 0, Knn = 1, Llm = 2 };
enum class Confidence : std::uint8_t { Confident = 0, Unsure = 1, NoIdea = 2 };

std::string_view method_name(SuggestionMethod method);  // "rule", "knn", "llm"
std::optional<SuggestionMethod> method_from_name(std::string_view name);
std::string_view confidence_name(Confidence confidence);  // "confident", "unsure", "no-idea"

struct Calibration {
    struct Counts {
        std::uint32_t shown = 0;
        std::uint32_t accepted = 0;
    };
    std::map<SuggestionMethod, Counts> counts;
    std::uint32_t min_shown = 20;
    float confident_rate = 0.9f;
    float unsure_rate = 0.5f;

    // The rate is compared as a 32-bit float, as the thresholds are.
    Confidence confidence(SuggestionMethod method) const;
};

}  // namespace quorvel::intelligence
