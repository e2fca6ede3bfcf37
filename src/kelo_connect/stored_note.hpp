// The comparison of a note the connector stored (a 200's item, or a new note a read found) with
// the request that wrote it, by the rule note_write.hpp states: what the practice system keeps in
// its own form is no difference, a text cut at a field's length or HTML-escaped is still the
// note's own text, and a text too short to tell, blank or missing proves nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_connect/treatment_notes.hpp"

namespace kelo::kelo_connect::stored_note {

// How the stored text stands to the text sent.
enum class Text {
    same,            // the same in the practice system's form (or not sent)
    cut_or_escaped,  // a long start of it, or it HTML-escaped: still the note's own text
    other,           // another text, or a start too short to be told from one
    none,            // no text where one was sent
};

struct Comparison {
    Text text = Text::same;
    // The code points of the stored text and of the text sent, as the warning counts them: in
    // the compared form where the stored text is a start of the text sent, else as they came.
    std::size_t stored_length = 0;
    std::size_t sent_length = 0;
    bool other_provider = false;
    bool other_service_code = false;
    bool other_date = false;
    bool other_chart_item = false;  // only where the list shows one

    // Whether the note is proof of the request's write: nothing that chance could give in its
    // place.
    bool holds_what_was_sent() const {
        return (text == Text::same || text == Text::cut_or_escaped) && !other_provider && !other_service_code &&
               !other_date && !other_chart_item;
    }
};

// `keys` are the stored note's id, providerId and chartItemId as its item gave them (a number
// as its decimal text); the chartItemId only where the list shows one.
Comparison compare(const treatment_notes::WritePmsTreatmentNoteRequest& sent, const treatment_notes::TreatmentNote& stored,
                   const treatment_notes::NoteKeys& keys);

// The warnings of a written note, one for each member it holds otherwise: the text's with the
// counts of code points of the stored text and of the text sent (none for a missing text).
std::vector<std::string> warnings(const Comparison& comparison);

}  // namespace kelo::kelo_connect::stored_note
