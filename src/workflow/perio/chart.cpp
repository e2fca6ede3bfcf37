#include "workflow/perio/chart.hpp"

#include <utility>

#include "support/text.hpp"

namespace kelo::workflow::perio {

namespace jr = support::json_read;

jr::Record<ToothSiteData> ToothSiteData::json_reader() {
    return jr::Record<ToothSiteData>("struct ToothSiteData")
        .required("values", &ToothSiteData::values)
        .defaulted("bleeding", &ToothSiteData::bleeding)
        .defaulted("suppuration", &ToothSiteData::suppuration);
}

jr::Record<ToothMeasurementEntry> ToothMeasurementEntry::json_reader() {
    return jr::Record<ToothMeasurementEntry>("struct ToothMeasurementEntry")
        .required("tooth", &ToothMeasurementEntry::tooth)
        .flatten(&ToothMeasurementEntry::sites, ToothSiteData::json_reader());
}

jr::Record<PerioSectionData> PerioSectionData::json_reader() {
    return jr::Record<PerioSectionData>("struct PerioSectionData")
        .required("jaw", &PerioSectionData::jaw)
        .required("type", &PerioSectionData::type)
        .required("location", &PerioSectionData::location)
        .required("measurements", &PerioSectionData::measurements);
}

jr::Record<MobilityToothEntry> MobilityToothEntry::json_reader() {
    return jr::Record<MobilityToothEntry>("struct MobilityToothEntry")
        .required("tooth", &MobilityToothEntry::tooth)
        .required("grade", &MobilityToothEntry::grade);
}

jr::Record<MobilityData> MobilityData::json_reader() {
    return jr::Record<MobilityData>("struct MobilityData")
        .required("jaw", &MobilityData::jaw)
        .required("measurements", &MobilityData::measurements);
}

jr::Record<PerioLLMResponse> PerioLLMResponse::json_reader() {
    return jr::Record<PerioLLMResponse>("struct PerioLLMResponse")
        .required("sections", &PerioLLMResponse::sections)
        .defaulted("mobility", &PerioLLMResponse::mobility)
        .defaulted("missing_teeth", &PerioLLMResponse::missing_teeth)
        .defaulted("warnings", &PerioLLMResponse::warnings);
}

namespace {

using ChartResult = support::Result<std::optional<PerioLLMResponse>, WorkflowError>;

constexpr std::string_view kPerioDataVariable = "perio_data";

ChartResult no_chart() { return std::optional<PerioLLMResponse>{}; }

// The chart from a plain value. An object with both "type" and "data" is an envelope around
// the chart; it is opened once, and a text inside it is not parsed again.
ChartResult read_chart(const nlohmann::json& value) {
    const nlohmann::json* chart = &value;
    if (value.is_object() && value.contains("type") && value.contains("data")) chart = &value.at("data");
    if (chart->is_null()) return no_chart();
    static const jr::Record<PerioLLMResponse> reader = PerioLLMResponse::json_reader();
    auto read = jr::read_value(*chart, reader);
    if (!read) return support::err(WorkflowError::variable_error("Failed to deserialize perio_data: " + read.error().message));
    return std::optional<PerioLLMResponse>(std::move(read).value());
}

}  // namespace

ChartResult read_perio_value(const nlohmann::json* value) {
    if (value == nullptr || value->is_null()) return no_chart();
    if (!value->is_string()) return read_chart(*value);

    const std::string_view text = support::trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (text.empty()) return no_chart();
    // Parsed into a plain value first, so a key given twice keeps its later value.
    auto parsed = jr::parse(text);
    if (!parsed) return support::err(WorkflowError::variable_error("perio_data string is not valid JSON: " + parsed.error().text()));
    return read_chart(*parsed);
}

ChartResult read_perio_data(const WorkflowContext& ctx) { return read_perio_value(ctx.get_variable(kPerioDataVariable)); }

std::string normalize_location(std::string_view word) {
    if (word == "bucal" || word == "buccal" || word == "buckle" || word == "buccle" || word == "facial") return "buccal";
    if (word == "palato" || word == "palatal" || word == "palatial" || word == "pallatal") return "palatal";
    if (word == "lingual" || word == "linguae" || word == "linkable") return "lingual";
    return std::string(word);
}

std::string section_label(const PerioSectionData& section) {
    const auto capitalised = [](std::string_view word, std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
        for (const auto& [from, to] : table) {
            if (word == from) return std::string(to);
        }
        return std::string(word);
    };
    const std::string jaw = capitalised(section.jaw, {{"upper", "Upper"}, {"lower", "Lower"}});
    const std::string type = capitalised(section.type, {{"poc", "Poc"}, {"rec", "Rec"}});
    const std::string location =
        capitalised(normalize_location(section.location), {{"buccal", "Buccal"}, {"palatal", "Palatal"}, {"lingual", "Lingual"}});
    return jaw + " " + type + " " + location;
}

namespace {
std::vector<const PerioSectionData*> sections_of_jaw(const std::vector<PerioSectionData>& sections, std::string_view jaw) {
    std::vector<const PerioSectionData*> out;
    for (const PerioSectionData& section : sections) {
        if (section.jaw == jaw) out.push_back(&section);
    }
    return out;
}
}  // namespace

std::vector<const PerioSectionData*> upper_sections(const std::vector<PerioSectionData>& sections) {
    return sections_of_jaw(sections, "upper");
}

std::vector<const PerioSectionData*> lower_sections(const std::vector<PerioSectionData>& sections) {
    return sections_of_jaw(sections, "lower");
}

}  // namespace kelo::workflow::perio
