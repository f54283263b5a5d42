// The helpers shared by every component's tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quorvel/core/json.hpp"
#include "quorvel/core/log.hpp"
#include "quorvel/core/result.hpp"
#include "quorvel/core/testing/error_text.hpp"
#include "quorvel/core/testing/log_capture.hpp"
#include "quorvel/core/testing/temp_dir.hpp"

namespace quorvel::core::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(TempDirTest, FreshShortPrivateAndGoneWithEverythingInIt) {
    fs::path kept;
    {
        // Each TempDir makes its own directory under the system temp directory and must remove it,
        // with everything in it, when destroyed.
        TempDir dir;
        TempDir other;
        kept = dir.path();
        EXPECT_NE(dir.path(), other.path());
        // Taking the parent of temp_directory_path()/"x" gives the temp directory in the same form
        // as a child's parent, so a trailing separator cannot cause a mismatch.
        EXPECT_EQ(dir.path().parent_path(), (fs::temp_directory_path() / "x").parent_path());
        EXPECT_EQ(dir.path().filename().string().size(), 11u) << dir.path();
        EXPECT_TRUE(fs::is_empty(dir.path()));
        if (fs::path::preferred_separator == '/') {  // Windows shows no owner-only modes
            // On POSIX the directory is owner-only, 0700, with no group or other bits.
            EXPECT_EQ(fs::status(dir.path()).permissions() & fs::perms::all, fs::perms::owner_all);
        }
        // A test may leave a folder it cannot write to behind.
        fs::create_directories(dir / "a" / "b");
        std::ofstream(dir / "a" / "b" / "file") << "x";
        // With a left read and execute only, deleting b and its file needs write permission on a
        // that the directory no longer grants, yet kept must still be gone afterwards.
        fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(LogCaptureTest, KeepsFilteredLinesWhileItLives) {
    {
        // The capture collects lines passing quorvel_db=debug while it lives: info and warn from
        // quorvel_db and its submodules, but not trace or other targets.
        LogCapture logs("quorvel_db=debug");
        log::info("quorvel_db", "opened", {{"path", "x.db"}});
        log::trace("quorvel_db", "too fine");
        log::error("quorvel_agent", "another target");
        log::warn("quorvel_db::migrate", "repaired one");
        EXPECT_THAT(logs.lines(), ::testing::ElementsAre("INFO quorvel_db: opened path=\"x.db\"",
                                                         "WARN quorvel_db::migrate: repaired one"));
        EXPECT_EQ(logs.count("quorvel_db"), 2u);
        EXPECT_TRUE(logs.has("repaired"));
        EXPECT_FALSE(logs.has("too fine"));
    }
    // Once the capture is gone nothing is enabled, not even an error for the target it admitted.
    EXPECT_FALSE(log::enabled(log::Level::error, "quorvel_db"));
}

TEST(ErrorTextTest, MatchesTheTextOfAFailedResultOrOfAnError) {
    // Res<int> holds either a value or an Error; ErrorText applies its inner matcher to the
    // error's text and never matches a value.
    const Res<int> failed = fail(Error::store("could not open the store: sqlite: disk I/O error"));
    const Res<int> value = 7;
    EXPECT_THAT(failed, ErrorText(HasSubstr("disk I/O")));
    EXPECT_THAT(failed, ErrorText("could not open the store: sqlite: disk I/O error"));
    EXPECT_THAT(failed.error(), ErrorText(StartsWith("could not")));
    EXPECT_THAT(failed, Not(ErrorText(HasSubstr("locked"))));
    // A held value fails even the match-anything matcher, so a success never passes as an error.
    EXPECT_THAT(value, Not(ErrorText(::testing::_)));

    // A display() error, a `text` member, a `message` member, a plain string.
    struct Displayed {
        std::string display() const { return "shown"; }
    };
    struct Member {
        std::string text;
    };
    // ErrorText finds the text through display(), a text member, a message member or the string
    // itself; a ParseError gives its text() with the offset.
    const Result<int, Displayed> displayed = fail(Displayed{});
    EXPECT_THAT(displayed, ErrorText("shown"));
    EXPECT_THAT(Member{"member"}, ErrorText("member"));
    EXPECT_THAT((json::ParseError{"duplicate key \"a\"", 20}),
                ErrorText("duplicate key \"a\" at byte 20"));
    EXPECT_THAT(std::string("plain"), ErrorText("plain"));
}

TEST(ErrorTextTest, ExplainsAMismatch) {
    const Res<int> failed = fail(Error::store("sqlite: database is locked"));
    const Res<int> value = 7;
    const auto matcher = ::testing::Matcher<const Res<int>&>(ErrorText(HasSubstr("busy")));
    EXPECT_EQ(::testing::DescribeMatcher<const Res<int>&>(matcher),
              "is an error whose text has substring \"busy\"");
    ::testing::StringMatchResultListener listener;
    // MatchAndExplain writes the explanation to the listener, and these strings are what a failing
    // EXPECT_THAT prints after the value.
    EXPECT_FALSE(matcher.MatchAndExplain(failed, &listener));
    EXPECT_EQ(listener.str(), "whose error text is \"sqlite: database is locked\"");
    ::testing::StringMatchResultListener on_value;
    EXPECT_FALSE(matcher.MatchAndExplain(value, &on_value));
    EXPECT_EQ(on_value.str(), "which holds a value, not an error");
}

}  // namespace
}  // namespace quorvel::core::testing
