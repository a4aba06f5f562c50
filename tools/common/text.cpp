#include "text.hpp"

#include <string.h>

#include <cstdint>

namespace ptk_tools {
namespace {

// The length of the valid UTF-8 sequence at `at`, and its code point; 0 when the byte there
// starts none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut
// short).
std::size_t sequence_at(std::string_view bytes, std::size_t at, uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  if (first < 0x80) {
    code_point = first;
    return 1;
  }
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    code_point = first & 0x1Fu;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    code_point = first & 0x0Fu;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    code_point = first & 0x07u;
  } else {
    return 0;
  }
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  const bool overlong =
      (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (overlong || surrogate || code_point > 0x10FFFF) return 0;
  return length;
}

void append_hex(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

// Copies `bytes`, writing as "\xHH" every invalid byte and every sequence `unsafe` rejects.
template <typename Unsafe>
std::string escape(std::string_view bytes, Unsafe unsafe) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    uint32_t code_point = 0;
    const std::size_t length = sequence_at(bytes, at, code_point);
    if (length == 0) {
      append_hex(out, static_cast<unsigned char>(bytes[at]));
      ++at;
      continue;
    }
    if (unsafe(code_point)) {
      for (std::size_t i = 0; i < length; ++i)
        append_hex(out, static_cast<unsigned char>(bytes[at + i]));
    } else {
      out.append(bytes, at, length);
    }
    at += length;
  }
  return out;
}

bool json_unsafe(uint32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
}

bool xml_unsafe(uint32_t c) {
  return json_unsafe(c) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

std::string printable_utf8(std::string_view bytes) {
  return escape(bytes, json_unsafe);
}

std::string xml_legal(std::string_view bytes) {
  return escape(bytes, xml_unsafe);
}

std::string escape_markup(std::string_view bytes) {
  const std::string legal = xml_legal(bytes);
  std::string out;
  out.reserve(legal.size());
  for (char c : legal) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string terminal_visible(std::string_view bytes, bool keep_tab) {
  return escape(bytes, [keep_tab](uint32_t c) {
    return (c < 0x20 && !(keep_tab && c == '\t')) || (c >= 0x7F && c <= 0x9F);
  });
}

std::string whitespace_visible(std::string_view text, bool keep_newlines) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t newline = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, newline - at);
    const std::size_t last = line.find_last_not_of(' ');
    const std::size_t body = last == std::string_view::npos ? 0 : last + 1;
    for (std::size_t i = 0; i < body;) {
      const std::size_t tab = std::min(line.find('\t', i), body);
      out += terminal_visible(line.substr(i, tab - i));
      if (tab < body) out += "\u21e5";  // ⇥
      i = tab + 1;
    }
    for (std::size_t i = body; i < line.size(); ++i) out += "\u2420";  // ␠
    if (newline == text.size()) break;
    out += keep_newlines ? "\u21b5\n" : "\u21b5";  // ↵
    at = newline + 1;
  }
  return out;
}

std::string whitespace_visible_diff(std::string_view diff) {
  std::string out;
  for (std::size_t at = 0; at < diff.size();) {
    const std::size_t newline = std::min(diff.find('\n', at), diff.size());
    const std::string_view line = diff.substr(at, newline - at);
    const bool changed = (line.substr(0, 1) == "-" && line.substr(0, 4) != "--- ") ||
                         (line.substr(0, 1) == "+" && line.substr(0, 4) != "+++ ");
    if (changed) {
      out.push_back(line[0]);
      out += whitespace_visible(line.substr(1), false);
    } else {
      out += line;
    }
    if (newline < diff.size()) out += '\n';
    at = newline + 1;
  }
  return out;
}

std::string tap_description(std::string_view bytes) {
  const std::string visible = terminal_visible(bytes);
  std::string out;
  out.reserve(visible.size());
  for (char c : visible) {
    if (c == '\\' || c == '#') out += '\\';
    out += c;
  }
  return out;
}

std::string shell_quoted(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-+=/.,:@%") == std::string::npos) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string url_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url;
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       strchr("-._~/", c) != nullptr;
    if (plain && c != '\0') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string signal_text(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr
             ? "SIG" + std::string(abbreviation) + " (" + std::to_string(signal) + ")"
             : std::to_string(signal);
}

}  // namespace ptk_tools
