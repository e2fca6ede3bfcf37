// The open patient's name in Exact's window title.
#include <gtest/gtest.h>

#include "exact/patient_title.hpp"

namespace kelo::exact::patient_title {
namespace {

TEST(PatientTitle, NameBetweenTheLastBracketAndTheFirstDobMarker) {
    struct Case {
        const char* title;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"Exact - [Smith, John - DOB 01/02/1980]", "Smith, John"},
        {"Exact - [  Smith, John   - DOB 01/02/1980]", "Smith, John"},
        {"Exact [Müller, Jürgen - dob 3.4.1950]", "Müller, Jürgen"},
        {"Exact [O'Neil, Ann - DoB 1990]", "O'Neil, Ann"},
        {"Exact [\u00A0Ngata, Aroha\u3000 - DOB 1975]", "Ngata, Aroha"},
        {"Exact [Practice] [Lee, Kim - DOB 2001]", "Lee, Kim"},    // the last "[" before the marker
        {"Exact [Lee, Kim - DOB 2001] [Other - DOB 1999]", "Lee, Kim"},
        {"Exact [Lee - DOB", "Lee"},
        // DOB is a word of its own: a surname that begins with the letters is part of the name,
        // and what follows the marker may be anything but a letter.
        {"Exact - [Smith - Dobson, Jane - DOB 14/03/1975]", "Smith - Dobson, Jane"},
        {"Exact - [Popescu - dobre, Ana - DOB 02/11/1968]", "Popescu - dobre, Ana"},
        {"Exact [Ng - Dob\u00F3, Eva - DOB 1990]", "Ng - Dob\u00F3, Eva"},  // a letter beyond ASCII
        {"Exact [Lee - DOB:1990]", "Lee"},
        {"Exact [Lee - dob14/03/1975]", "Lee"},
        {"Exact [Lee - DOB\u00A01990]", "Lee"},
        // No name.
        {"Exact - Appointment Book", std::nullopt},
        {"Exact [Smith, John -DOB 1980]", std::nullopt},  // the marker needs its blanks
        {"Exact [Smith - Dobson, Jane]", std::nullopt},   // a surname is no marker
        {"Exact [   - DOB 1980]", std::nullopt},
        {"Exact Smith, John - DOB 1980", std::nullopt},   // no "[" before the marker
        {"Exact ] Smith - DOB [Lee - DOB 1999]", std::nullopt},
        // Only the first marker counts, even with an empty name.
        {"Exact [ - DOB x] [Smith - DOB 1980]", std::nullopt},
        {"", std::nullopt},
        {" - dob", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(patient_name_from_title(c.title), c.name) << c.title;
}

}  // namespace
}  // namespace kelo::exact::patient_title
