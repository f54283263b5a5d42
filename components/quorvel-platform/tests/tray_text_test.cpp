/*
 * Tests the text helpers behind the tray: XML escaping, the toast document built from a title and
 * a body, cutting UTF-8 into UTF-16 of a bounded length, and the menu label for each tracking
 * state number.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorvel/platform/tray_text.hpp"

namespace quorvel::platform::tray_text {
namespace {

TEST(TrayTextTest, XmlEscapeTable) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a & b", "a &amp; b"},
        {"<b>", "&lt;b&gt;"},
        {"&lt;", "&amp;lt;"},  // ampersand first: an entity in the text stays text
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it&apos;s"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e & \xe2\x80\x94",
         "Gr\xc3\xbc\xc3\x9f"
         "e &amp; \xe2\x80\x94"},
    };
    // Non-ASCII bytes pass through unchanged; only the five XML special characters are replaced.
    for (const auto& c : cases)
        EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

// The title and the body are escaped before they go into the fixed toast layout.
TEST(TrayTextTest, ToastDocumentHasNoWhiteSpaceBetweenTags) {
    EXPECT_EQ(toast_xml("Calls & <notes>", "You were away 5 min"),
              "<toast activationType=\"foreground\"><visual><binding template=\"ToastGeneric\">"
              "<text>Calls &amp; &lt;notes&gt;</text><text>You were away 5 min</text>"
              "</binding></visual></toast>");
}

// The limit counts UTF-16 units, not bytes: a dash of three UTF-8 bytes takes one unit.
TEST(TrayTextTest, Utf16CutNeverSplitsAPair) {
    EXPECT_EQ(utf16_cut("Quorvel \xe2\x80\x94 tracking", 127), u"Quorvel \u2014 tracking");
    EXPECT_EQ(utf16_cut(std::string(200, 'x'), 127), std::u16string(127, u'x'));
    // U+1F600 takes two units: with one unit of room left it is left out whole.
    const std::string face = "\xf0\x9f\x98\x80";
    EXPECT_EQ(utf16_cut(std::string(126, 'a') + face, 127), std::u16string(126, u'a'));
    EXPECT_EQ(utf16_cut(std::string(125, 'a') + face, 127),
              std::u16string(125, u'a') + u"\U0001F600");
    // Two pairs need four units; with a limit of 3 only the first fits whole.
    EXPECT_EQ(utf16_cut(face + face, 3), u"\U0001F600");
    // An invalid UTF-8 byte becomes U+FFFD, and the text after it is kept.
    EXPECT_EQ(utf16_cut("a\xff"
                        "b",
                        63),
              u"a\uFFFDb");
    // A limit of zero gives an empty string whatever the input.
    EXPECT_EQ(utf16_cut("anything", 0), u"");
}

TEST(TrayTextTest, MenuLabels) {
    EXPECT_EQ(menu_label(0), "Pause tracking");
    EXPECT_EQ(menu_label(1), "Resume tracking");
    EXPECT_EQ(menu_label(2), "Turn tracking on");
    EXPECT_EQ(menu_label(3), "Sign in to start tracking");
}

}  // namespace
}  // namespace quorvel::platform::tray_text
