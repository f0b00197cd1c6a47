#include "util/json.hpp"

// The library itself, compiled here once (so that the fuzz build instruments it too).
#include <boost/json/src.hpp>

#include <locale.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/text.hpp"

namespace dovrel::jsonutil {
namespace {

namespace bj = boost::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Numbers are read in the C locale, whatever the program's own is (a decimal comma would cut
// "1.5" short).
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}

// `s` with every byte that does not start a UTF-8 character replaced by U+FFFD.
std::string repaired(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = text::decodeRune(s, i);
    if (r == U'\uFFFD' && n == 1) {
      out += kReplacement;
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  return out;
}

bool plainAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool validUtf8(std::string_view s) {
  if (plainAscii(s)) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, n] = text::decodeRune(s, i);
    if (r == U'\uFFFD' && n == 1) return false;
    i += n;
  }
  return true;
}

std::size_t utf8Length(std::string_view s, std::size_t i, std::size_t& good);

// Builds the value as the library's own parser does, and besides: reads every double again,
// correctly rounded, from its text; with `repair`, replaces the bytes of strings and keys that
// are not UTF-8; notes the first number too large for a double.
struct Builder {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  bool repair = false;
  std::string part;      // a string's or a key's text so far, when it comes in parts
  std::string overflow;  // the text of a number beyond a double's range

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(whole(s));
    part.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(whole(s));
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    part.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    part.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    part.append(s.data(), s.size());
    const double d = strtod_l(part.c_str(), nullptr, cLocale());
    if (!std::isfinite(d)) {
      overflow = part;
      ec = bj::error::exponent_overflow;
      return false;
    }
    part.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The text of the string that ends with `s`, repaired when asked to.
  std::string_view whole(bj::string_view s) {
    std::string_view all(s.data(), s.size());
    if (!part.empty()) {
      part.append(s.data(), s.size());
      all = part;
    }
    if (repair && !validUtf8(all)) {
      part = repaired(all);
      all = part;
    }
    return all;
  }
};

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// One document read from `text`; `used` is how far the reader got (to the error, or past the
// value).
struct Outcome {
  std::optional<Json> value;
  bj::error_code ec;
  std::size_t used = 0;  // bytes of `text` read, the byte order mark included
  std::string overflow;
};

Outcome readOne(std::string_view text, std::size_t maxDepth, bool repair) {
  Outcome out;
  std::size_t skip = 0;
  if (text.starts_with(kBom)) skip = kBom.size();
  bj::parse_options opt;
  opt.max_depth = maxDepth;
  opt.allow_invalid_utf8 = repair;
  bj::basic_parser<Builder> p(opt);
  p.handler().repair = repair;
  p.handler().st.reset();
  const auto n = p.write_some(false, text.data() + skip, text.size() - skip, out.ec);
  out.used = skip + n;
  if (out.ec) {
    out.overflow = std::move(p.handler().overflow);
    return out;
  }
  out.value = p.handler().st.release();
  return out;
}

// Where a reader that takes the text a character at a time finds it wrong, given where the
// library stopped: past the well-formed start of a character that is not UTF-8, and at the
// first wrong letter of a misspelt true, false or null (as config.json's errors always said).
std::size_t errorAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (static_cast<unsigned char>(text[at]) >= 0x80) {
    std::size_t good = 0;
    if (utf8Length(text, at, good) == 0) return at + good;
    return at;
  }
  const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  std::size_t start = at;
  while (start > 0 && letter(text[start - 1]))
    --start;
  std::string_view word;
  switch (text[start]) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    case 'n':
      word = "null";
      break;
    default:
      return at;
  }
  std::size_t i = 0;
  while (i < word.size() && start + i < text.size() && text[start + i] == word[i])
    ++i;
  return start + i;
}

// What follows the value: only white space, up to the end or to a NUL byte. The offset of what
// is not, or npos.
std::size_t trailing(std::string_view text, std::size_t from) {
  while (from < text.size() && space(text[from]))
    ++from;
  if (from == text.size() || text[from] == '\0') return std::string_view::npos;
  return from;
}

void sortKeys(Json& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a)
      sortKeys(e);
    return;
  }
  auto* o = v.if_object();
  if (!o) return;
  std::vector<bj::key_value_pair*> members;
  members.reserve(o->size());
  for (auto& kv : *o) {
    sortKeys(kv.value());
    members.push_back(&kv);
  }
  if (std::is_sorted(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->key() < b->key(); }))
    return;
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  bj::object sorted(o->storage());
  sorted.reserve(members.size());
  for (auto* kv : members)
    sorted.emplace(kv->key(), std::move(kv->value()));
  *o = std::move(sorted);
}

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 character that starts at s[i], or 0 when none does there; `good` is
// then how many of its bytes were well formed before one was not (0: the first byte is none).
std::size_t utf8Length(std::string_view s, std::size_t i, std::size_t& good) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    good = 0;
    return 0;
  }
  for (std::size_t j = 1; j < len; ++j) {
    if (i + j >= s.size()) {
      good = s.size() - i;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + j]);
    if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) {
      good = j;
      return 0;
    }
  }
  return len;
}

// A string in quotes: the short escapes, other control characters as six-character escapes in
// lower-case hex, everything else as it is; a byte that is not UTF-8 (or the well-formed start
// of a character cut short) as one U+FFFD.
void quotedTo(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t good = 0;
      if (const auto n = utf8Length(s, i, good)) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += kReplacement;
      i += good == 0 ? 1 : good;
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// A double in its shortest form that reads back as the same value: plain decimals for a
// decimal point from the fourth place after it up to the fifteenth before it (with ".0" after
// a whole number), else one digit, the fraction and an exponent of at least two digits; the
// values that JSON has no text for as null.
void doubleTo(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, std::size_t(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exponent = 0;
  const auto exp = s.substr(e + 1);
  std::from_chars(exp.data() + (exp.front() == '+' ? 1 : 0), exp.data() + exp.size(), exponent);
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = std::numeric_limits<double>::digits10;
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // where the decimal point stands after the first digit
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(std::size_t(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, 0, std::size_t(n));
    out += '.';
    out.append(digits, std::size_t(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(std::size_t(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int shown = n - 1;
    out += shown < 0 ? "e-" : "e+";
    const int magnitude = shown < 0 ? -shown : shown;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
}

void scalarTo(std::string& out, const Json& j) {
  char digits[24];
  switch (j.kind()) {
    case bj::kind::null:
      out += "null";
      return;
    case bj::kind::bool_:
      out += j.get_bool() ? "true" : "false";
      return;
    case bj::kind::int64:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, j.get_int64()).ptr);
      return;
    case bj::kind::uint64:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, j.get_uint64()).ptr);
      return;
    case bj::kind::double_:
      doubleTo(out, j.get_double());
      return;
    case bj::kind::string: {
      const auto& s = j.get_string();
      quotedTo(out, std::string_view(s.data(), s.size()));
      return;
    }
    default:
      return;
  }
}

void keyTo(std::string& out, const bj::key_value_pair& kv) {
  quotedTo(out, std::string_view(kv.key().data(), kv.key().size()));
}

// `indent` below 0: on one line.
void writeTo(std::string& out, const Json& j, int indent, int depth) {
  const auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(std::size_t(indent * level), ' ');
  };
  if (const auto* a = j.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& v : *a) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      writeTo(out, v, indent, depth + 1);
    }
    newline(depth);
    out += ']';
    return;
  }
  if (const auto* o = j.if_object()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& kv : *o) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      keyTo(out, kv);
      out += indent < 0 ? ":" : ": ";
      writeTo(out, kv.value(), indent, depth + 1);
    }
    newline(depth);
    out += '}';
    return;
  }
  scalarTo(out, j);
}

}  // namespace

std::string position(std::string_view text, std::size_t byte) {
  const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // a character's first byte; UTF-8 continuation bytes add none
    }
  }
  return "satır " + std::to_string(line) + ", sütun " + std::to_string(column);
}

Result<Json> parse(std::string_view text, KeyOrder order) {
  auto r = readOne(text, std::numeric_limits<std::size_t>::max(), false);
  if (!r.overflow.empty()) {
    return fail("geçersiz JSON ([json.exception.out_of_range.406] number overflow parsing '" +
                r.overflow + "')");
  }
  std::size_t at = r.used;
  if (!r.ec) at = trailing(text, r.used);
  if (r.ec) at = errorAt(text, at);
  if (r.ec || at != std::string_view::npos)
    return fail("geçersiz JSON (" + position(text, at + 1) + ")");
  if (order == KeyOrder::sorted) sortKeys(*r.value);
  return std::move(*r.value);
}

std::optional<Json> firstValue(std::string_view body) {
  auto r = readOne(body, std::numeric_limits<std::size_t>::max(), false);
  if (r.ec) return std::nullopt;
  sortKeys(*r.value);
  return std::move(r.value);
}

std::optional<Json> readDocument(std::string_view text, std::size_t maxDepth) {
  auto r = readOne(text, maxDepth, true);
  if (r.ec) return std::nullopt;
  // After the value, a NUL byte ends the text; what follows it still counts for the nesting
  // limit, which is the whole text's.
  std::size_t rest = r.used;
  while (rest < text.size() && space(text[rest]))
    ++rest;
  if (rest != text.size() && (text[rest] != '\0' || nesting(text.substr(rest)) > maxDepth))
    return std::nullopt;
  return std::move(r.value);
}

std::size_t nesting(std::string_view s) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

const Json* field(const Json& obj, std::string_view key) {
  const auto* o = obj.if_object();
  if (!o) return nullptr;
  const Json* found = nullptr;
  for (const auto& kv : *o) {
    const auto k = kv.key();
    if (k.size() != key.size()) continue;
    if (std::equal(k.begin(), k.end(), key.begin(),
                   [](char a, char b) { return lowerAscii(a) == lowerAscii(b); }))
      found = &kv.value();
  }
  return found;
}

const Json& at(const Json& obj, std::string_view key) {
  static const Json null;
  const auto* o = obj.if_object();
  if (!o) return null;
  const auto* v = o->if_contains(key);
  return v ? *v : null;
}

bool read(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  const auto* s = v.if_string();
  if (!s) return false;
  out.assign(s->data(), s->size());
  return true;
}

bool read(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_bool()) return false;
  out = v.get_bool();
  return true;
}

bool read(const Json& v, double& out) {
  if (v.is_null()) return true;
  switch (v.kind()) {
    case bj::kind::double_:
      out = v.get_double();
      return true;
    case bj::kind::int64:
      out = static_cast<double>(v.get_int64());
      return true;
    case bj::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return true;
    default:
      return false;
  }
}

bool read(const Json& v, std::int64_t& out, Fractions f) {
  switch (v.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::int64:
      out = v.get_int64();
      return true;
    case bj::kind::uint64: {
      const auto u = v.get_uint64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(u);
      return true;
    }
    case bj::kind::double_: {
      if (f != Fractions::wholeAccepted) return false;
      const double d = v.get_double();
      // -2^63 is the lowest value in range, 2^63 the first one past it.
      if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return false;
      }
      out = static_cast<std::int64_t>(d);
      return true;
    }
    default:
      return false;
  }
}

bool read(const Json& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  const auto* a = v.if_array();
  if (!a) return false;
  bool ok = true;
  std::vector<std::string> items;
  items.reserve(a->size());
  for (const auto& e : *a) {
    std::string item;
    ok = read(e, item) && ok;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return ok;
}

std::string pretty(const Json& j) {
  std::string out;
  writeTo(out, j, 2, 0);
  return out;
}

std::string compact(const Json& j) {
  std::string out;
  writeTo(out, j, -1, 0);
  return out;
}

void messageTo(std::string& out, const Json& j) {
  if (const auto* a = j.if_array()) {
    out += '[';
    bool first = true;
    for (const auto& v : *a) {
      if (!first) out += ',';
      first = false;
      messageTo(out, v);
    }
    out += ']';
    return;
  }
  const auto* o = j.if_object();
  if (!o) {
    scalarTo(out, j);
    return;
  }
  // Most objects are small; their members are put in order on the stack.
  const auto less = [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
    return a->key() < b->key();
  };
  std::array<const bj::key_value_pair*, 16> small;
  std::vector<const bj::key_value_pair*> large;
  const bj::key_value_pair** members = small.data();
  if (o->size() > small.size()) {
    large.resize(o->size());
    members = large.data();
  }
  std::size_t n = 0;
  for (const auto& kv : *o)
    members[n++] = &kv;
  if (!std::is_sorted(members, members + n, less)) std::sort(members, members + n, less);
  out += '{';
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    keyTo(out, *members[i]);
    out += ':';
    messageTo(out, members[i]->value());
  }
  out += '}';
}

Json list(const std::vector<std::string>& items) {
  Array a;
  a.reserve(items.size());
  for (const auto& s : items)
    a.emplace_back(s);
  return Json(std::move(a));
}

}  // namespace dovrel::jsonutil
