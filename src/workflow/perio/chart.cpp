#include "workflow/perio/chart.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace kelo::workflow::perio {

namespace jr = support::json_read;

namespace {

// The keys of a tooth entry as they stand side by side in its object. Read as one record, they
// follow the object's own key order: the first wrongly typed value stops the read, and only
// then is the first absent key named, in the order of this record.
struct ToothEntryKeys {
    std::uint8_t tooth = 0;
    SiteValues values{};
    std::vector<std::string> bleeding;
    std::vector<std::string> suppuration;
};

// The three site values. Surplus values are counted against the three ("invalid length 4,
// expected 3 elements in sequence"), the way the sites' own record words it.
jr::Reader<SiteValues> site_values() {
    return jr::Reader<SiteValues>([values = jr::reader_for<SiteValues>()](jr::ValueRef v, const jr::Context& c) {
        return values.read(v, c.buffered_at(v.end()));
    });
}

}  // namespace

jr::Reader<ToothMeasurementEntry> ToothMeasurementEntry::json_reader() {
    auto keys = jr::Record<ToothEntryKeys>("struct ToothMeasurementEntry")
                    .required("tooth", &ToothEntryKeys::tooth)
                    .required("values", &ToothEntryKeys::values, site_values())
                    .defaulted("bleeding", &ToothEntryKeys::bleeding)
                    .defaulted("suppuration", &ToothEntryKeys::suppuration)
                    .object_only();
    return jr::transform(std::move(keys), [](ToothEntryKeys&& k) {
        return ToothMeasurementEntry{k.tooth, {k.values, std::move(k.bleeding), std::move(k.suppuration)}};
    });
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

// The tree of a parsed text as the object it describes: a key given twice keeps its first place
// among the object's keys and its later value. (The text is at most 127 levels deep.)
jr::Node built_object(const jr::Node& node) {
    jr::Node out;
    out.kind = node.kind;
    out.boolean = node.boolean;
    out.unsigned_value = node.unsigned_value;
    out.signed_value = node.signed_value;
    out.float_value = node.float_value;
    out.string = node.string;
    if (node.kind == jr::Kind::Array) {
        out.children.reserve(node.children.size());
        for (const jr::Node& child : node.children) out.children.push_back(built_object(child));
    } else if (node.kind == jr::Kind::Object) {
        std::map<std::string_view, std::size_t> place;
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            const auto [at, first] = place.try_emplace(node.keys[i].text, out.children.size());
            if (first) {
                out.keys.push_back(jr::Key{node.keys[i].text});
                out.children.push_back(built_object(node.children[i]));
            } else {
                out.children[at->second] = built_object(node.children[i]);
            }
        }
    }
    return out;
}

// The chart from a plain value. An object with both "type" and "data" is an envelope around
// the chart; it is opened once, and a text inside it is not parsed again. Messages carry no
// position.
ChartResult read_chart(jr::ValueRef value) {
    if (value.kind() == jr::Kind::Object) {
        std::optional<jr::ValueRef> data;
        bool typed = false;
        for (const jr::Member& member : value.members()) {
            if (member.key == "type") typed = true;
            if (member.key == "data") data = member.value;
        }
        if (typed && data) value = *data;
    }
    if (value.kind() == jr::Kind::Null) return no_chart();
    static const jr::Record<PerioLLMResponse> reader = PerioLLMResponse::json_reader();
    auto read = reader.read(value, jr::Context());
    if (!read) return support::err(WorkflowError::variable_error("Failed to deserialize perio_data: " + read.error().message));
    return std::optional<PerioLLMResponse>(std::move(read).value());
}

}  // namespace

ChartResult read_perio_value(const nlohmann::json* value) {
    if (value == nullptr || value->is_null()) return no_chart();
    // A value held as JSON already has its keys in nlohmann's order.
    if (!value->is_string()) return read_chart(*value);

    const std::string_view text = support::trim_unicode_whitespace(value->get_ref<const std::string&>());
    if (text.empty()) return no_chart();
    // Read in the text's own key order, once the object is built (a key given twice keeps its
    // later value).
    auto parsed = jr::parse_document(text);
    if (!parsed) return support::err(WorkflowError::variable_error("perio_data string is not valid JSON: " + parsed.error().text()));
    const jr::Node chart = built_object(parsed->root());
    return read_chart(chart);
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
