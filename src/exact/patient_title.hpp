// The patient whose file Exact has open, as its main window's title shows it:
// "... [Surname, Given - DOB 01/02/1980]".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo::exact::patient_title {

// The text between the last "[" before the first " - dob" (any case) that ends a word (the title
// ends there, or what follows is not a letter: " - Dobson" is a surname) and that place, trimmed;
// nothing when the title has no such place, no "[" before it, or only blanks in between.
std::optional<std::string> patient_name_from_title(std::string_view title);

}  // namespace kelo::exact::patient_title
