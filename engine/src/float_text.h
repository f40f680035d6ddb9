// Positional text of a 64-bit float, as messages show bounds and values.
#pragma once

#include <string>

namespace quelm {

// The shortest decimal digits that read back to exactly `v`, written without
// an exponent: 1e21 is "1000000000000000000000", 1.0 is "1", 5e-324 is "0."
// followed by 323 zeros and "5". -0.0 keeps its sign ("-0"); infinities are
// "inf" and "-inf"; every NaN is "NaN".
std::string positional_float_text(double v);

}  // namespace quelm
