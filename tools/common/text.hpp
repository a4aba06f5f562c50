// Text made safe for where the tools write it. Race files, file names and the output of a program
// under test may hold any bytes; these functions are the one place that decides how they show.
// Every unsafe byte is written as "\xHH" (two upper-case hex digits), byte by byte, so nothing is
// lost and the result is plain text; the functions never fail and take time linear in the input.
#ifndef PTHREAD_KIT_TOOLS_TEXT_HPP
#define PTHREAD_KIT_TOOLS_TEXT_HPP

#include <string>
#include <string_view>

namespace ptk_tools {

// Valid UTF-8 for JSON: bytes that are not part of a valid UTF-8 sequence, the C0 controls but
// tab and newline, and DEL as "\xHH".
std::string printable_utf8(std::string_view bytes);

// Only characters that XML 1.0 allows: as printable_utf8, and U+FFFE and U+FFFF as the "\xHH" of
// their bytes. For text handed to pugixml, which escapes markup itself.
std::string xml_legal(std::string_view bytes);

// xml_legal, then &, <, >, " and ' as character references: safe as element content and inside
// quoted attributes, in XML and in HTML.
std::string escape_markup(std::string_view bytes);

// For a terminal: every C0 control (tab kept when `keep_tab`; newline too), DEL, the C1 controls
// (U+0080 to U+009F) and bytes that are not valid UTF-8 as "\xHH", so that a program's output
// cannot move the cursor, retitle the window or clear the screen.
std::string terminal_visible(std::string_view bytes, bool keep_tab = false);

// Whitespace a reader cannot see, made visible, as check50 shows it: each tab as "⇥", each space
// that ends a line (before a newline or the end) as "␠", each newline as "↵" (followed by the
// newline itself when `keep_newlines`); every other byte as terminal_visible shows it.
std::string whitespace_visible(std::string_view text, bool keep_newlines);

// A unified diff with whitespace_visible applied to the text of its "-" and "+" lines, so that
// a missing trailing space or a tab for a space shows; its other lines as they are.
std::string whitespace_visible_diff(std::string_view diff);

// A TAP test description: terminal_visible (a newline cannot end the line early), then "\" as
// "\\" and "#" as "\#", as TAP defines, so a name cannot add a directive such as "# TODO".
std::string tap_description(std::string_view bytes);

// A word as a POSIX shell reads it back: as it is when it has only safe characters, else in
// single quotes.
std::string shell_quoted(const std::string& word);

// A file path as the path of a URL (an href): letters, digits, "-._~/" as they are, every other
// byte as "%HH", so that a name with "#", "?", "%", spaces or any bytes still links to its file.
std::string url_path(std::string_view path);

// A signal as a row names it: "SIGSEGV (11)", or the number alone for one without a name.
std::string signal_text(int signal);

}  // namespace ptk_tools

#endif
