/*
 * Turns JSON values into text, either compact through the library's own dump or indented by two
 * spaces through append_pretty. The pretty form walks the value recursively and writes floats
 * itself in Python's style, so the same number may look different in the two forms. Invalid UTF-8
 * in strings is replaced instead of throwing, in both.
 */
#include "zov/core/json.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace zov {
namespace {

// Python's float repr: the shortest digits that read back, in positional form when the decimal
// point falls within 16 places of the first digit (and no more than 4 zeros follow it), else
// "d.ddde+XX".
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  // Scientific form gives the shortest digits and an exponent in known places. The code below
  // pulls the two apart and lays them out anew.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits(text.substr(0, e));
  std::erase(digits, '.');
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  // 0.0001 has exponent -4 and point -3, so it prints as "0.0001"; 0.00001 has point -4 and
  // becomes "1e-05". At the top, 1e15 has point 16 and stays positional, while 1e16 becomes
  // "1e+16".
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      // 1500 has the digits "15" and point 4, so two zeros are added. The closing ".0" keeps the
      // number a float when it is read back.
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  const int magnitude = exponent < 0 ? -exponent : exponent;
  out += exponent < 0 ? "e-" : "e+";
  // Python writes at least two exponent digits.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

template <class J>
void append_pretty(std::string& out, const J& value, std::size_t depth) {
  const auto indent = [&](std::size_t level) { out.append(2 * level, ' '); };
  if (value.is_object() && !value.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      // The key goes through dump to get its quotes and escapes.
      out += J(it.key()).dump(-1, ' ', false, J::error_handler_t::replace);
      out += ": ";
      append_pretty(out, it.value(), depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_pretty(out, item, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else if (value.is_number_float()) {
    append_float(out, value.template get<double>());
  } else {
    // Empty objects and arrays also land here and print as "{}" and "[]" on one line.
    out += value.dump(-1, ' ', false, J::error_handler_t::replace);
  }
}

}  // namespace

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

std::string to_pretty(const OrderedJson& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

}  // namespace zov
