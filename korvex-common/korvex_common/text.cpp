/*
 * Byte-level UTF-8 and number helpers built around valid_sequence, which checks one sequence
 * against the well-formed byte ranges; decode, char_length, is_utf8, lossy_utf8 and the control
 * filter all step through text with it. Fast paths skip ASCII eight bytes at a time before falling
 * back to per-sequence checks. The control filter first measures the clean prefix with
 * clean_length and builds a new string only when something must be replaced, so clean input costs
 * one read. Upper-casing looks up the sorted special_upper table before the C library's simple
 * mapping. The number parsers check a strict grammar before handing text to from_chars or strtod.
 */
#include "korvex_common/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace korvex_common::text {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when the bytes there are invalid;
// `bad` receives the length of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // bad starts at 1, so an invalid lead byte, or a sequence broken at its second byte, is replaced
  // as a single byte.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte has a narrowed range; later continuation bytes always use 0x80..0xBF, as
  // the k == 1 choice below shows.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs a second byte of at least A0 to rule out overlong three-byte forms; ED caps it at
    // 9F to exclude surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs at least 90 to rule out overlong four-byte forms; F4 up to 8F keeps the code point
    // at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 0x80..0xC1 and 0xF5..0xFF never start a sequence.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid, and bad then covers the bytes already
    // accepted: E2 82 at the end returns 0 with bad = 2.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // bad grows with each accepted continuation byte, so it spans the maximal invalid subpart when
    // a later byte fails.
    bad = k + 1;
  }
  return need + 1;
}

// Decodes the code point at `i` of valid UTF-8, returning its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t bad = 0;
  std::size_t len = valid_sequence(s, i, bad);
  // Invalid bytes leave cp untouched and return 0, so callers must check the length before using
  // cp.
  if (len == 0) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Each branch masks off the lead byte's length marker and packs six bits per continuation byte:
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  switch (len) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  return len;
}

// Keep this list in step with RE2_WHITE_SPACE_CLASS in the header, whose patterns are meant to
// match what trim removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The end of the run of ASCII bytes that starts at `i`, eight bytes at a time: most text is ASCII.
std::size_t end_of_ascii(std::string_view s, std::size_t i) {
  // Each pass loads eight bytes with memcpy, which needs no alignment, and stops at the first word
  // with any high bit set; the byte loop then finds the exact position.
  while (i + 8 <= s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The byte length of the character at `i`: its valid sequence, or one invalid byte.
std::size_t char_length(std::string_view s, std::size_t i) {
  std::size_t bad = 0;
  std::size_t len = valid_sequence(s, i, bad);
  // An invalid byte counts as a one-byte character, so every caller advances by at least one and
  // cannot loop forever.
  return len == 0 ? 1 : len;
}

template <class Unsigned>
std::optional<Unsigned> parse_int(std::string_view text) {
  // Only one plus sign is stripped; a second '+' or a '-' fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Every byte must be an ASCII digit, so a bare "+", "-1" or " 1" is rejected here.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Unsigned value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values too large for Unsigned give result_out_of_range and come back as nullopt: parse_u16 of
  // "65536" does.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The code points whose upper case is more than one character (Unicode's unconditional special
// casing), as UTF-8; every other mapping is the C library's simple one.
struct SpecialUpper {
  char32_t cp;
  // Null-terminated UTF-8 that to_upper appends as it is.
  const char* upper;
};
// Entries must stay sorted by cp, because to_upper finds them with lower_bound.
constexpr SpecialUpper special_upper[] = {
    {0x00DF, "\x53\x53"},
    {0x0149, "\xCA\xBC\x4E"},
    {0x01F0, "\x4A\xCC\x8C"},
    {0x0390, "\xCE\x99\xCC\x88\xCC\x81"},
    {0x03B0, "\xCE\xA5\xCC\x88\xCC\x81"},
    {0x0587, "\xD4\xB5\xD5\x92"},
    {0x1E96, "\x48\xCC\xB1"},
    {0x1E97, "\x54\xCC\x88"},
    {0x1E98, "\x57\xCC\x8A"},
    {0x1E99, "\x59\xCC\x8A"},
    {0x1E9A, "\x41\xCA\xBE"},
    {0x1F50, "\xCE\xA5\xCC\x93"},
    {0x1F52, "\xCE\xA5\xCC\x93\xCC\x80"},
    {0x1F54, "\xCE\xA5\xCC\x93\xCC\x81"},
    {0x1F56, "\xCE\xA5\xCC\x93\xCD\x82"},
    {0x1F80, "\xE1\xBC\x88\xCE\x99"},
    {0x1F81, "\xE1\xBC\x89\xCE\x99"},
    {0x1F82, "\xE1\xBC\x8A\xCE\x99"},
    {0x1F83, "\xE1\xBC\x8B\xCE\x99"},
    {0x1F84, "\xE1\xBC\x8C\xCE\x99"},
    {0x1F85, "\xE1\xBC\x8D\xCE\x99"},
    {0x1F86, "\xE1\xBC\x8E\xCE\x99"},
    {0x1F87, "\xE1\xBC\x8F\xCE\x99"},
    {0x1F88, "\xE1\xBC\x88\xCE\x99"},
    {0x1F89, "\xE1\xBC\x89\xCE\x99"},
    {0x1F8A, "\xE1\xBC\x8A\xCE\x99"},
    {0x1F8B, "\xE1\xBC\x8B\xCE\x99"},
    {0x1F8C, "\xE1\xBC\x8C\xCE\x99"},
    {0x1F8D, "\xE1\xBC\x8D\xCE\x99"},
    {0x1F8E, "\xE1\xBC\x8E\xCE\x99"},
    {0x1F8F, "\xE1\xBC\x8F\xCE\x99"},
    {0x1F90, "\xE1\xBC\xA8\xCE\x99"},
    {0x1F91, "\xE1\xBC\xA9\xCE\x99"},
    {0x1F92, "\xE1\xBC\xAA\xCE\x99"},
    {0x1F93, "\xE1\xBC\xAB\xCE\x99"},
    {0x1F94, "\xE1\xBC\xAC\xCE\x99"},
    {0x1F95, "\xE1\xBC\xAD\xCE\x99"},
    {0x1F96, "\xE1\xBC\xAE\xCE\x99"},
    {0x1F97, "\xE1\xBC\xAF\xCE\x99"},
    {0x1F98, "\xE1\xBC\xA8\xCE\x99"},
    {0x1F99, "\xE1\xBC\xA9\xCE\x99"},
    {0x1F9A, "\xE1\xBC\xAA\xCE\x99"},
    {0x1F9B, "\xE1\xBC\xAB\xCE\x99"},
    {0x1F9C, "\xE1\xBC\xAC\xCE\x99"},
    {0x1F9D, "\xE1\xBC\xAD\xCE\x99"},
    {0x1F9E, "\xE1\xBC\xAE\xCE\x99"},
    {0x1F9F, "\xE1\xBC\xAF\xCE\x99"},
    {0x1FA0, "\xE1\xBD\xA8\xCE\x99"},
    {0x1FA1, "\xE1\xBD\xA9\xCE\x99"},
    {0x1FA2, "\xE1\xBD\xAA\xCE\x99"},
    {0x1FA3, "\xE1\xBD\xAB\xCE\x99"},
    {0x1FA4, "\xE1\xBD\xAC\xCE\x99"},
    {0x1FA5, "\xE1\xBD\xAD\xCE\x99"},
    {0x1FA6, "\xE1\xBD\xAE\xCE\x99"},
    {0x1FA7, "\xE1\xBD\xAF\xCE\x99"},
    {0x1FA8, "\xE1\xBD\xA8\xCE\x99"},
    {0x1FA9, "\xE1\xBD\xA9\xCE\x99"},
    {0x1FAA, "\xE1\xBD\xAA\xCE\x99"},
    {0x1FAB, "\xE1\xBD\xAB\xCE\x99"},
    {0x1FAC, "\xE1\xBD\xAC\xCE\x99"},
    {0x1FAD, "\xE1\xBD\xAD\xCE\x99"},
    {0x1FAE, "\xE1\xBD\xAE\xCE\x99"},
    {0x1FAF, "\xE1\xBD\xAF\xCE\x99"},
    {0x1FB2, "\xE1\xBE\xBA\xCE\x99"},
    {0x1FB3, "\xCE\x91\xCE\x99"},
    {0x1FB4, "\xCE\x86\xCE\x99"},
    {0x1FB6, "\xCE\x91\xCD\x82"},
    {0x1FB7, "\xCE\x91\xCD\x82\xCE\x99"},
    {0x1FBC, "\xCE\x91\xCE\x99"},
    {0x1FC2, "\xE1\xBF\x8A\xCE\x99"},
    {0x1FC3, "\xCE\x97\xCE\x99"},
    {0x1FC4, "\xCE\x89\xCE\x99"},
    {0x1FC6, "\xCE\x97\xCD\x82"},
    {0x1FC7, "\xCE\x97\xCD\x82\xCE\x99"},
    {0x1FCC, "\xCE\x97\xCE\x99"},
    {0x1FD2, "\xCE\x99\xCC\x88\xCC\x80"},
    {0x1FD3, "\xCE\x99\xCC\x88\xCC\x81"},
    {0x1FD6, "\xCE\x99\xCD\x82"},
    {0x1FD7, "\xCE\x99\xCC\x88\xCD\x82"},
    {0x1FE2, "\xCE\xA5\xCC\x88\xCC\x80"},
    {0x1FE3, "\xCE\xA5\xCC\x88\xCC\x81"},
    {0x1FE4, "\xCE\xA1\xCC\x93"},
    {0x1FE6, "\xCE\xA5\xCD\x82"},
    {0x1FE7, "\xCE\xA5\xCC\x88\xCD\x82"},
    {0x1FF2, "\xE1\xBF\xBA\xCE\x99"},
    {0x1FF3, "\xCE\xA9\xCE\x99"},
    {0x1FF4, "\xCE\x8F\xCE\x99"},
    {0x1FF6, "\xCE\xA9\xCD\x82"},
    {0x1FF7, "\xCE\xA9\xCD\x82\xCE\x99"},
    {0x1FFC, "\xCE\xA9\xCE\x99"},
    {0xFB00, "\x46\x46"},
    {0xFB01, "\x46\x49"},
    {0xFB02, "\x46\x4C"},
    {0xFB03, "\x46\x46\x49"},
    {0xFB04, "\x46\x46\x4C"},
    {0xFB05, "\x53\x54"},
    {0xFB06, "\x53\x54"},
    {0xFB13, "\xD5\x84\xD5\x86"},
    {0xFB14, "\xD5\x84\xD4\xB5"},
    {0xFB15, "\xD5\x84\xD4\xBB"},
    {0xFB16, "\xD5\x8E\xD5\x86"},
    {0xFB17, "\xD5\x84\xD4\xBD"},
};

// The C library's simple upper case mapping of all of Unicode; ASCII alone when no UTF-8 locale
// can be had.
char32_t simple_upper(char32_t cp) {
  // The locale is created once, on first use, and never freed; C.UTF-8 is tried first, then
  // en_US.UTF-8, and if both fail the null result turns off non-ASCII mapping.
  static const locale_t utf8 = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  // ASCII letters are mapped directly, so the common case needs no locale call.
  if (cp >= 'a' && cp <= 'z') return cp - 'a' + 'A';
  // Other ASCII, and every non-ASCII code point when no UTF-8 locale exists, comes back unchanged.
  if (cp < 0x80 || utf8 == static_cast<locale_t>(0)) return cp;
  wint_t mapped = ::towupper_l(static_cast<wint_t>(cp), utf8);
  return static_cast<char32_t>(mapped);
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    // ASCII runs are skipped in bulk; only a non-ASCII byte reaches valid_sequence, whose bad
    // output is not needed here.
    i = end_of_ascii(bytes, i);
    if (i == bytes.size()) break;
    std::size_t len = valid_sequence(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Valid input maps to itself, so its size is the usual result; a replaced single byte grows to
  // three.
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    const std::size_t ascii_end = end_of_ascii(bytes, i);
    out.append(bytes.substr(i, ascii_end - i));
    i = ascii_end;
    if (i == bytes.size()) break;
    std::size_t len = valid_sequence(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skipping bad bytes puts one U+FFFD in place of the maximal invalid subpart: E2 82 41 gives
      // U+FFFD then "A", since valid_sequence reports bad = 2.
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// Whether the eight bytes at `at` are all printable ASCII (0x20 to 0x7E), tested at once: none has
// its high bit, none is below 0x20 and none is DEL.
bool printable_ascii_word(const char* at) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  // Clearing the high bits first is what makes the borrow test below exact.
  if ((word & HIGHS) != 0) return false;
  // With every high bit clear, a byte below n (at most 0x80) borrows into its own high bit.
  auto any_below = [](std::uint64_t w, std::uint64_t n) { return ((w - ONES * n) & ~w & HIGHS) != 0; };
  // The second test XORs each byte with 0x7F, so DEL becomes zero, the only byte below 1; 'A'
  // (0x41) becomes 0x3E and passes.
  return !any_below(word, 0x20) && !any_below(word ^ (ONES * 0x7F), 1);
}

// The length of the longest beginning of `bytes` that is valid UTF-8 without a control character
// other than tab (and line feed and carriage return with `keep_line_breaks`): a control is a byte
// below 0x20, DEL, or C2 80..C2 9F (C1). Most text has none, so this one pass is all it costs.
std::size_t clean_length(std::string_view bytes, bool keep_line_breaks) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Whole printable words are skipped in one step; a word holding a tab, a control or a
    // non-ASCII byte falls through to the byte checks.
    if (i + 8 <= bytes.size() && printable_ascii_word(bytes.data() + i)) {
      i += 8;
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (b == '\t' || (keep_line_breaks && (b == '\n' || b == '\r'))) {
        ++i;
        continue;
      }
      // Returning the offset of the first control lets callers copy everything before it
      // unchanged.
      return i;
    }
    std::size_t bad = 0;
    const std::size_t length = valid_sequence(bytes, i, bad);
    // An invalid sequence also ends the clean prefix. A valid sequence led by C2 has a second byte
    // in 80..BF, and bytes[i + 1] exists because the sequence was valid, so a second byte of at
    // most 9F marks a C1 control.
    if (length == 0 || (b == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) <= 0x9F)) return i;
    i += length;
  }
  return i;
}

// Appends `rest` decoded lossily with its control characters replaced.
void append_without_controls(std::string& out, std::string_view rest, bool keep_line_breaks) {
  // Decoding first turns invalid bytes into U+FFFD, so afterwards clean_length can stop only at a
  // control.
  const std::string text = lossy_utf8(rest);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    // clean_length runs on the remainder from i, and its result is relative to i.
    const std::size_t clean = clean_length(std::string_view(text).substr(i), keep_line_breaks);
    i += clean;
    if (i >= text.size()) break;
    // Valid UTF-8 now, so what stopped the pass is a control: one byte, or two for C1.
    const std::size_t length = static_cast<unsigned char>(text[i]) == 0xC2 ? 2 : 1;
    // Only the span since the last replacement is copied, so each run of clean text is appended in
    // one piece.
    out.append(text, copied, i - copied);
    out += "\xEF\xBF\xBD";
    i += length;
    copied = i;
  }
  // Appends what follows the last control, or the whole decoded text when there was none.
  out.append(text, copied);
}

}  // namespace

std::string without_controls(std::string_view bytes, bool keep_line_breaks) {
  // The clean prefix is copied raw: it is valid UTF-8 with no control, so lossy decoding would
  // leave it the same.
  const std::size_t clean = clean_length(bytes, keep_line_breaks);
  std::string out(bytes.substr(0, clean));
  if (clean < bytes.size()) append_without_controls(out, bytes.substr(clean), keep_line_breaks);
  return out;
}

std::string without_controls(std::string&& text, bool keep_line_breaks) {
  const std::size_t clean = clean_length(text, keep_line_breaks);
  if (clean == text.size()) return std::move(text);
  // clean_length stops only at the start of a sequence, so cutting at clean never splits one.
  std::string out(text, 0, clean);
  append_without_controls(out, std::string_view(text).substr(clean), keep_line_breaks);
  return out;
}

void without_controls_from(std::string& text, std::size_t from, bool keep_line_breaks) {
  if (from >= text.size()) return;
  // clean is an absolute offset; the bytes before from are neither checked nor changed.
  const std::size_t clean = from + clean_length(std::string_view(text).substr(from), keep_line_breaks);
  if (clean == text.size()) return;
  std::string rest;
  // The tail is rebuilt in a separate string first because it is a view into text, which the
  // resize below would invalidate.
  append_without_controls(rest, std::string_view(text).substr(clean), keep_line_breaks);
  text.resize(clean);
  text += rest;
}

void append_decimal(std::string& out, std::uint64_t value, std::size_t width) {
  // Right-aligned in a buffer of the widest number, so that a narrow column is one append.
  constexpr std::size_t DIGITS = 20;
  char buffer[DIGITS];
  // to_to_chars cannot run out of room: twenty characters hold the largest uint64 value.
  const std::to_chars_result written = std::to_chars(std::begin(buffer), std::end(buffer), value);
  const auto length = static_cast<std::size_t>(written.ptr - buffer);
  // A width no wider than the number adds no padding.
  if (width <= length) {
    out.append(buffer, length);
  } else if (width <= DIGITS) {
    // memmove, because the digits' old and new places may overlap: 42 with width 5 moves "42" to
    // positions 3..4, and 0..2 become spaces.
    std::memmove(buffer + (width - length), buffer, length);
    std::memset(buffer, ' ', width - length);
    out.append(buffer, width);
  } else {
    // A width above twenty does not fit the buffer, so the padding and the digits are appended
    // separately.
    out.append(width - length, ' ');
    out.append(buffer, length);
  }
}

std::string without_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\x1b') {
      out += text[i++];
      continue;
    }
    ++i;
    // A lone ESC at the end is dropped.
    if (i >= text.size()) break;
    // The byte after ESC is always consumed with it, so any other two-byte escape disappears
    // whole.
    const char kind = text[i++];
    if (kind == '[') {
      // Parameter and intermediate bytes (0x20 to 0x3F), then one final byte (0x40 to 0x7E).
      while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) ++i;
      // When the final byte is missing or out of range, only the parameters are dropped and the
      // next byte is kept.
      if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) ++i;
    } else if (kind == ']') {
      while (i < text.size() && text[i] != '\a' && !(text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
      // Consumes the terminator: one byte for BEL, two for ESC backslash.
      if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
    }
  }
  return out;
}

// An ASCII byte answers without decoding: most text trimmed here is ASCII.
namespace {
// The same ASCII members as is_white_space: tab through carriage return, and space.
bool is_ascii_white_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }
}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) break;
      ++i;
      continue;
    }
    char32_t cp = 0;
    // Invalid UTF-8 stops trimming, so an invalid byte is kept along with everything after it.
    std::size_t len = decode(text, i, cp);
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) break;
      --end;
      continue;
    }
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t len = decode(text, start, cp);
    // The decoded sequence must end exactly at end, or the trailing bytes are invalid and trimming
    // stops. A text ending in E3 80 80 steps back two bytes to E3 and decodes U+3000, which is
    // trimmed.
    if (len == 0 || start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    // Invalid bytes are never separators; they stay inside the current piece.
    if (len != 0 && is_white_space(cp)) {
      // Adjacent separators, or one at the start, add no empty piece because i then equals start.
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len == 0 ? 1 : len;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += char_length(text, i)) ++count;
  return count;
}

std::size_t char_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Stops at the end of the text even when count is larger, so the result never exceeds the size.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += char_length(text, i);
  return i;
}

std::size_t char_floor(std::string_view text, std::size_t offset) {
  // An offset at or past the end gives the size, which is always a boundary.
  if (offset >= text.size()) return text.size();
  std::size_t i = 0;
  while (i < text.size()) {
    // Walks forward from the start, so the cost grows with offset. For "aé" (61 C3 A9) and offset
    // 2, i stops at 1 because the é sequence would end at 3.
    std::size_t next = i + char_length(text, i);
    if (next > offset) break;
    i = next;
  }
  return i;
}

std::string excerpt(std::string_view text) {
  if (text.size() <= EXCERPT_BYTES) return std::string(text);
  // A multibyte character that straddles byte 200 is left out whole, so up to three bytes fewer
  // than EXCERPT_BYTES may precede the ellipsis.
  return std::string(text.substr(0, char_floor(text, EXCERPT_BYTES))) + "\u2026";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The lead byte marks the length and each continuation byte carries six bits: U+20AC gives E2 82
  // AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    // Invalid bytes are copied one at a time, so a valid sequence right after them is still
    // mapped.
    if (len == 0) {
      out += text[i++];
      continue;
    }
    i += len;
    // Binary search over the sorted special table; a hit appends its whole multi-character
    // mapping, and a miss uses the simple one-to-one mapping.
    auto special = std::lower_bound(std::begin(special_upper), std::end(special_upper), cp,
                                    [](const SpecialUpper& entry, char32_t value) { return entry.cp < value; });
    if (special != std::end(special_upper) && special->cp == cp) {
      out += special->upper;
    } else {
      append_utf8(out, simple_upper(cp));
    }
  }
  return out;
}

// The size check comes first, so texts of different lengths need no lowercase copies.
bool ascii_iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so the text comes back
  // unchanged.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  // The search resumes after each match, so matches never overlap: "aaa" with "aa" replaced by "b"
  // gives "ba".
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(text.substr(start, at - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_int<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_int<std::uint32_t>(text); }
std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_int<std::uint16_t>(text); }

std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is peeled off only to recognise the words; numbers go to parse_finite_f64 with the
  // original text, sign included.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower = ascii_lower(body);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is ignored here, so "-nan" also gives a quiet NaN.
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  return parse_finite_f64(text);
}

std::optional<double> parse_finite_f64(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  // Grammar: [-] digits [. digits] [(e|E) [+|-] digits], with at least one digit in the mantissa.
  std::size_t i = 0;
  if (body[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent marker needs at least one digit, so "1e" and "1e+" fail.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, such as blanks, hex digits or a second point, rejects the text.
  if (i != body.size()) return std::nullopt;
  // strtod saturates overflow to infinity and underflow to zero; the grammar was checked above and
  // the program never changes the C locale, so the decimal point is '.'.
  std::string copy(body);
  return std::strtod(copy.c_str(), nullptr);
}

std::uint64_t saturating_u64(double value) {
  // Negative values, including negative zero, give 0.
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is exactly representable as a double, so it and anything above it, infinity included,
  // saturate; smaller values convert by truncation toward zero.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_line(text, [&](std::string_view line) { out.push_back(line); });
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // b is greater than max - a exactly when a + b would wrap: a = max - 1 with b = 2 gives max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace korvex_common::text
