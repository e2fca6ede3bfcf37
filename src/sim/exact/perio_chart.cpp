/*
 * Builds empty charts from the pane table, finds their rows, and writes a chart as one line of
 * JSON at the end of a file. append_chart takes the line from chart_json, which goes through each
 * jaw's teeth in cell order and names rows and sites with the word functions, so a changed word
 * changes the saved format. Charts are plain values and nothing is shared between calls. A failed
 * save comes back as an error text, while asking for a row the chart lacks throws.
 */
#include "sim/exact/perio_chart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/json.hpp"
#include "support/own_file.hpp"
#include "support/user_folders.hpp"

namespace kelo::sim::exact {

using support::err;

std::string_view jaw_word(Jaw jaw) { return jaw == Jaw::upper ? "upper" : "lower"; }

std::string_view side_word(Side side) {
    switch (side) {
        case Side::buccal:
            return "buccal";
        case Side::palatal:
            return "palatal";
        case Side::lingual:
            return "lingual";
    }
    // Reached only by a value outside the enumerators. With no default case above, a compiler can
    // warn when a new side is left out.
    return "buccal";
}

std::string_view kind_word(RowKind kind) { return kind == RowKind::pocket ? "poc" : "rec"; }

Side inner_side(Jaw jaw) { return jaw == Jaw::upper ? Side::palatal : Side::lingual; }

const std::array<std::uint8_t, 16>& teeth_of(Jaw jaw) { return jaw == Jaw::upper ? kUpperTeeth : kLowerTeeth; }

// The site counts from 0 at the left, and a row runs across the midline, so the order of the
// prefixes mirrors there. With site 0 of a lingual row, tooth 46 gives "distolingual" and tooth 36
// "mesiolingual". A site of 3 or more throws from at().
std::string site_name(std::uint8_t tooth, std::size_t site, Side side) {
    // Teeth of the patient's right side (quadrants 1 and 4) show their distal site first.
    const bool right_side = (tooth >= 11 && tooth <= 18) || (tooth >= 41 && tooth <= 48);
    static constexpr std::array<std::string_view, 3> kRight{"disto", "mid", "mesio"};
    static constexpr std::array<std::string_view, 3> kLeft{"mesio", "mid", "disto"};
    const auto& prefixes = right_side ? kRight : kLeft;
    return std::string(prefixes.at(site)) + std::string(side_word(side));
}

// A combination that no pane has, such as upper with lingual, throws instead of yielding an empty
// row. Callers that handle the inner side can take it from inner_side to match the jaw.
const MeasurementRow& PerioChart::row(Jaw jaw, Side side, RowKind kind) const {
    for (const MeasurementRow& r : rows) {
        if (r.jaw == jaw && r.side == side && r.kind == kind) return r;
    }
    throw std::out_of_range("the chart has no such row");
}

MeasurementRow& PerioChart::row(Jaw jaw, Side side, RowKind kind) {
    // The const overload does the search. The cast only takes off the const added on this line, as
    // the chart itself is not const here.
    return const_cast<MeasurementRow&>(static_cast<const PerioChart&>(*this).row(jaw, side, kind));
}

const std::map<std::uint8_t, std::string>& PerioChart::mobility(Jaw jaw) const {
    return jaw == Jaw::upper ? upper_mobility : lower_mobility;
}

std::map<std::uint8_t, std::string>& PerioChart::mobility(Jaw jaw) {
    return jaw == Jaw::upper ? upper_mobility : lower_mobility;
}

PerioChart empty_chart(std::optional<Patient> patient) {
    PerioChart chart;
    chart.patient = std::move(patient);
    for (const PaneInfo& pane : kPanes) {
        // Panes without a kind are the mobility rows, whose entries live in the chart's two maps.
        // Skipping them leaves eight rows from ten panes, in pane order.
        if (!pane.kind) continue;
        chart.rows.push_back(MeasurementRow{pane.jaw, pane.side, *pane.kind, std::string(pane.automation_id), {}});
    }
    return chart;
}

namespace {

// Walks the jaw's teeth rather than the map, which sorts by number: entries for 11, 16 and 21 come
// out as 16, 11, 21, the order of the cells. The ordered JSON type keeps that order of insertion.
// Teeth without an entry in the map are left out.
nlohmann::ordered_json teeth_json(const MeasurementRow& row) {
    nlohmann::ordered_json teeth = nlohmann::ordered_json::object();
    for (std::uint8_t tooth : teeth_of(row.jaw)) {
        auto it = row.teeth.find(tooth);
        if (it == row.teeth.end()) continue;
        nlohmann::ordered_json sites = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < kSitesPerTooth; ++i) {
            const Site& site = it->second[i];
            nlohmann::ordered_json entry;
            entry["site"] = site_name(tooth, i, row.side);
            // A site with only a marker gets null here, which keeps it apart from a measured 0.
            entry["value"] = site.value ? nlohmann::ordered_json(static_cast<int>(*site.value)) : nlohmann::ordered_json();
            entry["bleeding"] = site.bleeding;
            entry["suppuration"] = site.suppuration;
            sites.push_back(std::move(entry));
        }
        teeth[std::to_string(tooth)] = std::move(sites);
    }
    return teeth;
}

nlohmann::ordered_json mobility_json(Jaw jaw, const std::map<std::uint8_t, std::string>& grades) {
    // Starts as an object so that a jaw without grades is written as {}; a default JSON value
    // would be null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::uint8_t tooth : teeth_of(jaw)) {
        if (auto it = grades.find(tooth); it != grades.end()) out[std::to_string(tooth)] = it->second;
    }
    return out;
}

}  // namespace

nlohmann::ordered_json chart_json(const PerioChart& chart) {
    nlohmann::ordered_json out;
    if (chart.patient) {
        nlohmann::ordered_json patient;
        patient["surname"] = chart.patient->surname;
        patient["given"] = chart.patient->given;
        patient["date_of_birth"] = chart.patient->date_of_birth;
        out["patient"] = std::move(patient);
    } else {
        out["patient"] = nullptr;
    }
    // Set before the loop so that a chart without rows still has an array here, not a missing key.
    out["rows"] = nlohmann::ordered_json::array();
    for (const MeasurementRow& row : chart.rows) {
        nlohmann::ordered_json r;
        r["jaw"] = jaw_word(row.jaw);
        r["side"] = side_word(row.side);
        r["kind"] = kind_word(row.kind);
        r["pane"] = row.automation_id;
        r["teeth"] = teeth_json(row);
        out["rows"].push_back(std::move(r));
    }
    out["mobility"]["upper"] = mobility_json(Jaw::upper, chart.upper_mobility);
    out["mobility"]["lower"] = mobility_json(Jaw::lower, chart.lower_mobility);
    return out;
}

std::filesystem::path default_chart_file() {
    std::filesystem::path base = ".";
    if (auto appdata = support::folder_variable("APPDATA")) base = *appdata;
    return base / "kelo" / "sim-exact" / "perio-charts.jsonl";
}

namespace {

// Closes the descriptor when the append ends, whichever way.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another open file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string failure(const std::filesystem::path& file, int error) { return file.string() + ": " + std::strerror(error); }

// Writes all of `text` at the end of the file; a short write goes on where it stopped.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ::ssize_t written = ::write(fd, text.data(), text.size());
        // Interrupted before any byte was written, so the same text is tried again.
        if (written < 0 && errno == EINTR) continue;
        // A write of 0 bytes makes no progress and sets no errno; reporting it as EIO keeps the
        // loop from spinning forever.
        if (written <= 0) return written < 0 ? errno : EIO;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

support::Result<void, std::string> append_chart(const std::filesystem::path& file, const PerioChart& chart) {
    if (file.has_parent_path()) {
        if (auto created = support::create_private_folders(file.parent_path()); !created) {
            return err(file.string() + ": " + created.error().message());
        }
    }
    // The file a scenario names may be a link; what stands there must be a regular file (a FIFO
    // would hold the dialog's OK up forever).
    auto opened = support::open_own_file_for_append(file, support::Links::follow, support::Access::read_write);
    if (!opened) return err(file.string() + ": " + opened.error().message());
    const FileDescriptor fd(*opened);
    struct ::stat status {};
    if (::fstat(fd.get(), &status) != 0) return err(failure(file, errno));
    // The length before the append serves twice: it locates the last byte, and it is the point to
    // cut back to when the write fails.
    const ::off_t size = status.st_size;
    // A save that was cut short left a last line without its line break: the chart starts a
    // line of its own rather than finish that one.
    char last = '\n';
    // Reading the last byte is why the file is opened for reading as well as appending.
    if (size > 0 && ::pread(fd.get(), &last, 1, size - 1) != 1) return err(failure(file, errno));
    std::string line = last == '\n' ? std::string() : std::string("\n");
    line += support::dump_compact(chart_json(chart));
    line += '\n';
    if (const int error = write_all(fd.get(), line); error != 0) {
        // A whole line or nothing: what part of it reached the file goes again.
        (void)::ftruncate(fd.get(), size);
        return err(failure(file, error));
    }
    return {};
}

}  // namespace kelo::sim::exact
