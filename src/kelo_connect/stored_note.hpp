// The comparison of a note the connector stored (a 200's item, or a new note a read found) with
// the request that wrote it, by the rule note_write.hpp states: what the practice system keeps in
// its own form is no difference, a text cut or HTML-escaped is still the note's own text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo_connect/treatment_notes.hpp"

namespace kelo::kelo_connect::stored_note {

// How the stored text stands to the text sent.
enum class Text {
    same,            // the same in the practice system's form (or not sent, or not shown)
    cut_or_escaped,  // a shorter start of it, or it HTML-escaped: still the note's own text
    other,
};

struct Comparison {
    Text text = Text::same;
    bool other_provider = false;
    bool other_service_code = false;
    bool other_date = false;
    bool other_chart_item = false;  // only where the list shows one

    // Whether the note can be the one the request wrote.
    bool holds_what_was_sent() const {
        return text != Text::other && !other_provider && !other_service_code && !other_date && !other_chart_item;
    }
};

Comparison compare(const treatment_notes::WritePmsTreatmentNoteRequest& sent, const treatment_notes::TreatmentNote& stored,
                   const std::optional<std::string>& listed_chart_item_id = std::nullopt);

// The warnings of a written note, one for each member it holds otherwise: the text's with the
// counts of code points of the stored text and of the text sent.
std::vector<std::string> warnings(const Comparison& comparison, const treatment_notes::WritePmsTreatmentNoteRequest& sent,
                                  const treatment_notes::TreatmentNote& stored);

}  // namespace kelo::kelo_connect::stored_note
