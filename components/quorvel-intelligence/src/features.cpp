/*
 * Turns a stretch of activity into classifier tokens, and turns a suggestion method's acceptance
 * record into a confidence. title_words splits a title into distinct lower-cased words.
 * context_tokens places those words after the app token and the optional site token. TermWeights
 * looks up a weight for each token and gives the length of a token list. Calibration compares a
 * method's shown and accepted counts with its thresholds.
 */
#include "quorvel/intelligence/features.hpp"

#include <algorithm>
#include <cmath>

#include "quorvel/core/text.hpp"

namespace quorvel::intelligence {

namespace text = core::text;

std::vector<std::string> title_words(std::string_view title) {
    std::vector<std::string> words;
    auto take = [&](std::string_view piece) {
        // The three-byte floor is measured on the raw piece. Stop words and repeats are checked
        // after lower-casing, so "The" and "THE" are both dropped.
        if (piece.size() < 3) return;
        std::string word = text::to_lower(piece);
        if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) return;
        if (contains_text(word, words)) return;
        words.push_back(std::move(word));
    };
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < title.size()) {
        std::size_t at = pos;
        // next_char decodes one character at pos and moves pos past it. at keeps where that
        // character began, so a piece ends just before its separator. If next_char yields nothing
        // the loop stops, and everything from start becomes the last piece.
        auto c = text::next_char(title, pos);
        if (!c) break;
        if (!text::is_alphanumeric(*c)) {
            take(title.substr(start, at - start));
            start = pos;
        }
    }
    // For "Q3 Budget Review - Budget" the pieces give "budget" and "review": "q3" is too short and
    // the second "budget" is a repeat.
    take(title.substr(start));
    return words;
}

std::vector<std::string> context_tokens(const Context& ctx) {
    std::vector<std::string> tokens;
    tokens.reserve(ctx.title_words.size() + 2);
    // The app token is always added, even when exe_lower is empty, which is why the reserve counts
    // it along with the optional host.
    tokens.push_back("exe:" + ctx.exe_lower);
    if (ctx.host) tokens.push_back("host:" + *ctx.host);
    tokens.insert(tokens.end(), ctx.title_words.begin(), ctx.title_words.end());
    return tokens;
}

bool contains_text(std::string_view needle, std::span<const std::string> items) {
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& item) { return item == needle; });
}

float TermWeights::weight(std::string_view token) const {
    auto it = weights.find(token);
    return it == weights.end() ? default_weight : it->second;
}

float TermWeights::norm(std::span<const std::string> tokens) const {
    // Starting at -0 makes an empty list give -0. Weights 3 and 4 give sqrt(9 + 16) = 5, and a
    // token with no entry counts as default_weight.
    float sum = -0.0f;
    for (const auto& t : tokens) {
        float w = weight(t);
        sum += w * w;
    }
    return std::sqrt(sum);
}

std::string_view method_name(SuggestionMethod method) {
    switch (method) {
        case SuggestionMethod::Rule:
            return "rule";
        case SuggestionMethod::Knn:
            return "knn";
        case SuggestionMethod::Llm:
            break;
    }
    return "llm";
}

std::optional<SuggestionMethod> method_from_name(std::string_view name) {
    if (name == "rule") return SuggestionMethod::Rule;
    if (name == "knn") return SuggestionMethod::Knn;
    if (name == "llm") return SuggestionMethod::Llm;
    return std::nullopt;
}

std::string_view confidence_name(Confidence confidence) {
    switch (confidence) {
        case Confidence::Confident:
            return "confident";
        case Confidence::Unsure:
            return "unsure";
        case Confidence::NoIdea:
            break;
    }
    return "no-idea";
}

Confidence Calibration::confidence(SuggestionMethod method) const {
    // Rule suggestions are confident whatever their record. A method with no entry in counts is
    // treated as shown zero times.
    if (method == SuggestionMethod::Rule) return Confidence::Confident;
    Counts c;
    if (auto it = counts.find(method); it != counts.end()) c = it->second;
    // Until min_shown displays the answer stays Unsure. With 20, 10 of 20 gives 0.5 and Unsure,
    // and 9 of 20 gives 0.45 and NoIdea. The zero guard only matters when min_shown is 0.
    if (c.shown < min_shown) return Confidence::Unsure;
    // Single precision on purpose: 18 of 20 must reach the 0.9 threshold exactly.
    float rate = c.shown == 0 ? 0.0f : static_cast<float>(c.accepted) / static_cast<float>(c.shown);
    if (rate >= confident_rate) return Confidence::Confident;
    if (rate >= unsure_rate) return Confidence::Unsure;
    return Confidence::NoIdea;
}

}  // namespace quorvel::intelligence
