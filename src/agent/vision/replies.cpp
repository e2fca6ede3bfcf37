/*
 * Turns the free text of a model reply into a typed value: the span between the outermost braces
 * is cut out, read against a fixed description of the wanted struct, and whatever goes wrong comes
 * back as a vlm_api error. The three public parsers share that path through parse_reply and differ
 * only in the description and the failure prefix they pass to it. The descriptions are built on
 * first use and shared by later calls; nothing else is kept between replies.
 */
#include "agent/vision/replies.hpp"

#include <fmt/format.h>

#include "support/json_reader.hpp"
#include "support/json_syntax.hpp"
#include "support/outside_text.hpp"

namespace kelo::agent::vision {

namespace json_read = support::json_read;
using error::AgentError;

namespace {

// These spellings tie the JSON text to the enum: an enumerator added to AppType also needs its
// word here, or no reply can produce it.
json_read::Reader<AppType> app_type_reader() {
    return json_read::words<AppType>({
        {"browser", AppType::Browser},
        {"text_editor", AppType::TextEditor},
        {"file_explorer", AppType::FileExplorer},
        {"office", AppType::Office},
        {"custom", AppType::Custom},
    });
}

// The first call builds the description and later calls get the same object by reference. Other
// threads arriving during that first call wait until the static is initialised.
const json_read::Record<TaskAnalysis>& task_analysis_reader() {
    static const json_read::Record<TaskAnalysis> reader = [] {
        // Built before the outer description because it is moved into it as the reader of
        // target_application. app_type is required, so the struct's Custom default does not stand
        // in for a missing word.
        auto application = json_read::Record<TargetApplication>("struct TargetApplication")
                               .required("name", &TargetApplication::name)
                               .optional("executable", &TargetApplication::executable)
                               .optional("window_title_hint", &TargetApplication::window_title_hint)
                               .required("app_type", &TargetApplication::app_type, app_type_reader());
        return json_read::Record<TaskAnalysis>("struct TaskAnalysis")
            .required("target_application", &TaskAnalysis::target_application, std::move(application))
            .required("task_summary", &TaskAnalysis::task_summary)
            .required("requires_app_launch", &TaskAnalysis::requires_app_launch)
            .required("initial_steps", &TaskAnalysis::initial_steps)
            .required("confidence", &TaskAnalysis::confidence);
    }();
    return reader;
}

// The action is read by its own reader, so a change to the forms an action can take does not touch
// this description. Only next_expected_state may be left out.
const json_read::Record<VLMResponse>& vlm_response_reader() {
    static const json_read::Record<VLMResponse> reader = json_read::Record<VLMResponse>("struct VLMResponse")
                                                             .required("reasoning", &VLMResponse::reasoning)
                                                             .required("action", &VLMResponse::action, action_reader())
                                                             .required("confidence", &VLMResponse::confidence)
                                                             .optional("next_expected_state", &VLMResponse::next_expected_state);
    return reader;
}

// Every member is required: a reply without its height, for instance, fails instead of passing on
// the struct's default of 0 as a measured size.
const json_read::Record<ElementLocation>& element_location_reader() {
    static const json_read::Record<ElementLocation> reader = json_read::Record<ElementLocation>("struct ElementLocation")
                                                                 .required("x", &ElementLocation::x)
                                                                 .required("y", &ElementLocation::y)
                                                                 .required("width", &ElementLocation::width)
                                                                 .required("height", &ElementLocation::height)
                                                                 .required("confidence", &ElementLocation::confidence)
                                                                 .required("description", &ElementLocation::description);
    return reader;
}

// The record is read before anything after it is looked at: a faulty record followed by more
// text reports the record's fault, and "trailing characters" is left for a record that reads.
template <class T>
json_read::ReadResult<T> read_object(std::string_view text, const json_read::Record<T>& reader) {
    auto whole = json_read::read_text(text, reader);
    // The test compares the exact wording of the reader's message. Were that wording to change,
    // each failure would leave here and the second reading below would never run.
    if (whole || whole.error().message != "trailing characters") return whole;
    // A syntax fault (not an over-long array form): it stands one byte past the first
    // character after the value.
    const auto syntax = json_read::find_syntax_error(text);
    if (!syntax) return whole;
    // For {"x":1} y} the value takes bytes 0 to 6 and the y stands at 8, so the offset is 9 and
    // the first 8 bytes are read again. If that record lacks a required member, this fault is
    // reported in place of the trailing text.
    auto record = json_read::read_text(text.substr(0, syntax->offset - 1), reader);
    if (!record) return record;
    return whole;
}

template <class T>
support::Result<T, AgentError> parse_reply(std::string_view reply, const json_read::Record<T>& reader,
                                           std::string_view failure) {
    // A view into the reply, not a copy, so the reply's text must stay alive until the record has
    // been read.
    const auto object = extract_json_object(reply);
    if (!object) return support::err(AgentError::vlm_api("No JSON found in response"));
    auto record = read_object(*object, reader);
    // The reader's text quotes the model's words.
    if (!record) {
        return support::err(AgentError::vlm_api(fmt::format("{}{}", failure, support::outside_text(record.error().text()))));
    }
    return std::move(record).value();
}

}  // namespace

std::optional<std::string_view> extract_json_object(std::string_view reply) {
    // In 'Sure: {"x":1} done' the braces stand at 6 and 12, which gives the 7 bytes of the object.
    // A reply with two objects yields one span covering both and the words between them, which
    // then fails as trailing text.
    const auto first = reply.find('{');
    const auto last = reply.rfind('}');
    // The order matters as well as the presence: for "} {" the length below would be 0 - 2 + 1,
    // which wraps round to npos and would return the lone "{".
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
    return reply.substr(first, last - first + 1);
}

support::Result<TaskAnalysis, AgentError> parse_task_analysis(std::string_view reply) {
    return parse_reply(reply, task_analysis_reader(), "Failed to parse task analysis: ");
}

support::Result<VLMResponse, AgentError> parse_vlm_response(std::string_view reply) {
    return parse_reply(reply, vlm_response_reader(), "Failed to parse VLM response: ");
}

support::Result<ElementLocation, AgentError> parse_element_location(std::string_view reply) {
    return parse_reply(reply, element_location_reader(), "Failed to parse element location: ");
}

}  // namespace kelo::agent::vision
