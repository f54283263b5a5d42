// The opening of the export text: the rule model and the one reply shape the reader takes,
// addressed to the chat in the person's voice. @TODAY@, @FILING@, @LINES@ and @VALUES@ are
// filled in.
#include <string_view>

namespace quorvel::agent::rules_ai {

// Returns a view of a string literal, which lasts for the whole program, so the view never
// dangles. opening() copies it before replacing the markers. A marker spelled differently from the
// ones opening() replaces would reach the chat unchanged. The dates in the example rule are fixed
// text and are not filled with today's date. The text states the limits on names, lines and values
// and the first-match order to the chat, so a change to how replies are read or how rules are
// placed needs a matching change here.
std::string_view opening_template() {
    return R"text(I use Quorvel, a time tracker on my computer. It files my time to projects using "rules". I would like your help writing new rules.

Please read this whole message. Then wait: I will tell you in my own words what rules I want. When I do, reply with the rules as JSON in exactly the format below, in one code block, so I can paste it back into Quorvel. You may add a sentence or two outside the code block for me to read; Quorvel reads only the JSON. If something I ask for cannot be written as a rule, tell me so in plain words instead of inventing a field.

Today's date is @TODAY@.

=== HOW A RULE WORKS ===
- A rule files my time to ONE project (and to one stage of it, where the project has stages) when what I was doing matches its conditions. Each condition is called a "line".
- A line looks at ONE thing, named by "field":
    "app"      the program. Write its name as it appears on screen (Figma, Microsoft Teams) or its file name (figma.exe).
    "website"  the website I was on, as a bare address such as github.com. Only the site is ever known, never the page: there is no URL path, no query, no page address of any kind. A website covers everything under it, so google.com includes mail.google.com.
    "title"    the window's title. An email's subject and a meeting's name arrive here too.
  Nothing else can be looked at: not who an email is from or to, not a message body, not file contents, not a browser profile.
- A line compares with "op", which is one of:
    "is"             equals the value (for a website: the site and everything under it)
    "is_not"         does not equal it
    "contains"       has the value anywhere inside it
    "not_contains"   does not have the value inside it
    "starts_with"    starts with the value
    "ends_with"      ends with the value
    "matches"        matches a regular expression (RE2 syntax, with character classes, groups, alternation and repetition: no look-around, no backreferences; found anywhere in the text unless you anchor it with ^ and $)
    "has_value"      there is something to look at at all (for example, there is a website)
    "has_no_value"   there is nothing (for example, no website)
  has_value and has_no_value take no "values".
- "values" is a list. A line holds if ANY ONE of its values matches (an "or"). Write several values in one line instead of several lines.
- A rule's lines are ALL required ("and"), unless the rule has "any": true, in which case any one line is enough. Lines using is_not or not_contains are always required, whatever "any" says, and a rule must have at least one line that looks FOR something, not only is_not / not_contains lines.
- Upper and lower case do not matter unless a line has "caseSensitive": true (never for a website).
- Quorvel reads the list of rules from the top and the FIRST rule that matches wins. The rules you write are added at the BOTTOM, below the rules I already have, so they only catch what my own rules do not.
- A rule may be limited to a period with "from" and/or "until": calendar dates as YYYY-MM-DD, my local dates, both included. Leave one out to leave that end open.
- @FILING@

=== HOW TO REPLY ===
Reply with this shape. "project" is required and must be written exactly as in my list of projects below; never invent a name. Add "client" when the list shows one for that project (and you must when two projects share a name). Add "stage" only for a project that lists stages, and then it is required, written exactly as listed. "name" is an optional short label, 80 characters at most. At most @LINES@ lines per rule and @VALUES@ values per line.

{
  "rules": [
    {
      "name": "Design work for Acme",
      "project": "Acme Rebrand",
      "client": "Acme Ltd",
      "stage": "Design",
      "any": false,
      "from": "2026-11-01",
      "until": "2026-11-30",
      "lines": [
        { "field": "app", "op": "is", "values": ["Figma", "Sketch"] },
        { "field": "title", "op": "contains", "values": ["acme", "phoenix"] },
        { "field": "title", "op": "not_contains", "values": ["invoice"] }
      ]
    }
  ]
}
(That one is only an example of the shape; the real names come from my lists below.)
)text";
}

}  // namespace quorvel::agent::rules_ai
