// How a row of the "Add Perio Chart" dialog takes keys: where its cursor stands, what a key
// stores and where the cursor moves then. PERIO_BEHAVIOUR.md beside this file says it in words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "sim/desktop/element.hpp"
#include "sim/exact/perio_chart.hpp"

namespace kelo::sim::exact {

// A key as a row understands it.
struct RowKey {
    enum class Kind { digit, minus, plus, bleeding, suppuration, right };
    Kind kind = Kind::right;
    std::uint8_t digit = 0;
    friend bool operator==(const RowKey&, const RowKey&) = default;
};

// The row key of a key-down event (typed characters and virtual keys alike); none for a key
// release or a key the rows do not take.
std::optional<RowKey> row_key_of(const sim::desktop::KeyEvent& event);

// A measurement row: 16 teeth of three sites each, cell 3 * tooth index + site.
class MeasurementCursor {
public:
    static constexpr std::size_t kCells = 16 * kSitesPerTooth;

    MeasurementCursor(Jaw jaw, std::set<std::uint8_t> missing);

    // A click on a cell puts the cursor there (a missing tooth's cell included) and drops a
    // pending "-" or "+".
    void click(std::size_t cell);
    void key(const RowKey& key);

    // The cell under the cursor; none once it has left the last tooth.
    std::optional<std::size_t> cell() const { return cell_; }
    std::uint8_t tooth_at(std::size_t cell) const;
    const Site& site(std::uint8_t tooth, std::size_t site) const;
    // The teeth with anything entered.
    std::map<std::uint8_t, ToothSites> entered() const;

private:
    bool missing(std::size_t tooth_index) const;
    void step();

    Jaw jaw_;
    std::set<std::uint8_t> missing_;
    std::array<ToothSites, 16> teeth_{};
    std::optional<std::size_t> cell_;
    std::optional<RowKey::Kind> prefix_;  // minus or plus
};

// A mobility row: one cell per tooth.
class MobilityCursor {
public:
    static constexpr std::size_t kCells = 16;

    MobilityCursor(Jaw jaw, std::set<std::uint8_t> missing);

    void click(std::size_t cell);
    void key(const RowKey& key);

    std::optional<std::size_t> cell() const { return cell_; }
    std::map<std::uint8_t, std::string> entered() const;

private:
    bool missing(std::size_t tooth_index) const;
    std::optional<std::size_t> next_present(std::size_t after) const;

    Jaw jaw_;
    std::set<std::uint8_t> missing_;
    std::array<std::optional<std::string>, 16> grades_{};
    std::optional<std::size_t> cell_;
};

}  // namespace kelo::sim::exact
