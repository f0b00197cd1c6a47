#include "bridge/readers.hpp"

#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace dovrel::bridge {

namespace {
constexpr std::int64_t kNumMax = 999999;
}

const Msg& at(const Msg& m, std::string_view k) {
  static const Msg null;
  if (!m.is_object()) return null;
  const auto& obj = m.get_ref<const Msg::object_t&>();
  const auto it = obj.find(std::string(k));
  return it == obj.end() ? null : it->second;
}

std::string str(const Msg& m, std::string_view k) {
  const Msg& v = at(m, k);
  return v.is_string() ? v.get_ref<const std::string&>() : std::string();
}

std::int64_t num(const Msg& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(kNumMax) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= 0 && i <= kNumMax ? i : 0;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 999999.9 still counts as 999999; 1000000 and above does not.
    return d >= 0 && d < static_cast<double>(kNumMax + 1) ? static_cast<std::int64_t>(d) : 0;
  }
  return 0;
}

std::int64_t count(const Msg& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(u > top ? top : u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // 2^63 is the first double past the range; the lowest value is exactly representable.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

std::string trim(std::string_view s, std::size_t n) {
  return text::cutRunes(s, n);
}

bool flag(const Msg& m, std::string_view k) {
  const Msg& v = at(m, k);
  return v.is_boolean() && v.get<bool>();
}

bool asNumber(const Msg& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

}  // namespace dovrel::bridge
