/*
 * Checks that display_name turns an executable's file name into the name shown for it, and that
 * file_name keeps only the last part of a path.
 */
#include <gtest/gtest.h>

#include "quorvel/platform/process_names.hpp"

namespace quorvel::platform::process {
namespace {

TEST(ProcessNamesTest, DisplayNames) {
    // The pairs show the rules: known executables match whatever their case, others lose only a
    // lowercase .exe and get a capital first letter, and an empty stem gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"CODE.EXE", "Visual Studio Code"},
        {"winword.exe", "Word"},
        {"Quorvel-Agent.exe", "Quorvel"},
        {"foo.exe", "Foo"},
        {"foo.EXE", "Foo.EXE"},
        {".exe", ""},
        {"\xc3\x9ftool.exe", "SStool"},
        {"exe", "Exe"},
        {"", ""},
    };
    for (const auto& [exe, name] : cases)
        EXPECT_EQ(display_name(exe), name) << exe;
}

TEST(ProcessNamesTest, FileName) {
    EXPECT_EQ(file_name("C:\\Program Files\\App\\app.exe"), "app.exe");
    EXPECT_EQ(file_name("/usr/bin/vim"), "vim");
    EXPECT_EQ(file_name("plain.exe"), "plain.exe");
    // Both backslash and slash count as separators, and a path ending in one gives an empty name.
    EXPECT_EQ(file_name("C:\\dir\\"), "");
}

}  // namespace
}  // namespace quorvel::platform::process
