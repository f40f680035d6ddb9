#include "float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quelm {

std::string positional_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  // The scientific form of to_chars gives the shortest round-trip digits with
  // a known shape ("-d.ddde+XX"), which is easier to re-lay than the mixed
  // output of the default form.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  // The number is 0.digits times ten to the power of int_digits.
  long int_digits = static_cast<long>(exponent) + 1;
  long n = static_cast<long>(digits.size());
  if (int_digits >= n) {
    out += digits;
    out.append(static_cast<size_t>(int_digits - n), '0');
  } else if (int_digits > 0) {
    out.append(digits, 0, static_cast<size_t>(int_digits));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(int_digits));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-int_digits), '0');
    out += digits;
  }
  return out;
}

}  // namespace quelm
