#include "bridge/readers.hpp"

#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace dovrel::bridge {

namespace {
constexpr std::int64_t kNumMax = 999999;
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
}  // namespace

std::string str(const Msg& m, std::string_view k) {
  std::string s;
  return jsonutil::read(at(m, k), s) ? s : std::string();
}

std::int64_t num(const Msg& v) {
  std::int64_t i = 0;
  if (v.is_int64() || v.is_uint64()) return jsonutil::read(v, i) && i >= 0 && i <= kNumMax ? i : 0;
  double d = 0;
  if (!v.is_number() || !jsonutil::read(v, d)) return 0;
  // 999999.9 still counts as 999999; 1000000 and above does not.
  return d >= 0 && d < static_cast<double>(kNumMax + 1) ? static_cast<std::int64_t>(d) : 0;
}

std::int64_t count(const Msg& v) {
  std::int64_t i = 0;
  // The only integer the shared reader refuses is one above the signed range.
  if (v.is_int64() || v.is_uint64()) return jsonutil::read(v, i) ? i : kMax;
  double d = 0;
  if (!v.is_number() || !jsonutil::read(v, d)) return 0;
  d = std::trunc(d);
  if (std::isnan(d)) return 0;
  // 2^63 is the first double past the range; the lowest value is exactly representable.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

std::string trim(std::string_view s, std::size_t n) {
  return text::cutRunes(s, n);
}

bool flag(const Msg& m, std::string_view k) {
  bool b = false;
  return jsonutil::read(at(m, k), b) && b;
}

}  // namespace dovrel::bridge
