// Shortest round-trip texts of floating-point numbers, in the layouts JSON writers and
// diagnostics use.
#pragma once

#include <string>

namespace kelo::support {

// The shortest text that reads back as the same 32-bit float, in a JSON writer's layout:
// 0.95f -> "0.95", 1.0f -> "1.0", 1e20f -> "1e20", 1.5e-7f -> "1.5e-7"; "null" for NaN and
// infinities (JSON has no such numbers).
std::string format_f32_shortest(float value);

// The same for a 64-bit double: 0.1 -> "0.1", 3.0 -> "3.0", 1e300 -> "1e300".
std::string format_f64_shortest(double value);

// Positional notation with the shortest round-trip digits and always a decimal point, never an
// exponent: 2.5 -> "2.5", 3.0 -> "3.0", 1e20 -> "100000000000000000000.0", 1e-7 -> "0.0000001";
// "NaN", "inf", "-inf" for the others. This is how a reader's messages word a float.
std::string format_f64_positional(double value);

}  // namespace kelo::support
