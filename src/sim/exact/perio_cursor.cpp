/*
 * Turns key events into row keys and applies them to a cursor over a row of cells, one kind of
 * cursor for measurements and one for mobility. row_key_of filters and translates an event, a
 * cursor's key() stores or moves, and entered() hands back the maps that a chart holds. A click
 * places the cursor. While it has no cell, as after running off the end of the row, keys are
 * ignored until the next click.
 */
#include "sim/exact/perio_cursor.hpp"

#include <algorithm>
#include <utility>

namespace kelo::sim::exact {

namespace {

constexpr std::uint16_t kVkRight = 0x27;
constexpr std::uint16_t kVkSubtract = 0x6D;  // the keypad's minus
constexpr std::uint16_t kVkAdd = 0x6B;       // the keypad's plus
constexpr std::uint16_t kVkOemMinus = 0xBD;

std::optional<RowKey> key_of_character(char16_t c) {
    using K = RowKey::Kind;
    if (c >= u'0' && c <= u'9') return RowKey{K::digit, static_cast<std::uint8_t>(c - u'0')};
    switch (c) {
        case u'-':
            return RowKey{K::minus};
        case u'+':
            return RowKey{K::plus};
        case u'b':
        case u'B':
            return RowKey{K::bleeding};
        case u's':
        case u'S':
            return RowKey{K::suppuration};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<RowKey> row_key_of(const sim::desktop::KeyEvent& event) {
    // Releases give nothing, so a press and its release count as one key.
    if (!event.down) return std::nullopt;
    if (event.unicode) return key_of_character(event.unit);
    const std::uint16_t vk = event.virtual_key;
    if (vk == kVkRight) return RowKey{RowKey::Kind::right};
    if (vk == kVkSubtract || vk == kVkOemMinus) return RowKey{RowKey::Kind::minus};
    if (vk == kVkAdd) return RowKey{RowKey::Kind::plus};
    if (vk >= 0x60 && vk <= 0x69) return RowKey{RowKey::Kind::digit, static_cast<std::uint8_t>(vk - 0x60)};  // keypad
    // The virtual key codes of the digits, B and S equal their ASCII characters, so the character
    // table serves for them too.
    if ((vk >= '0' && vk <= '9') || vk == 'B' || vk == 'S') return key_of_character(static_cast<char16_t>(vk));
    return std::nullopt;
}

// --- measurement rows ---------------------------------------------------------------------------

MeasurementCursor::MeasurementCursor(Jaw jaw, std::set<std::uint8_t> missing) : jaw_(jaw), missing_(std::move(missing)) {}

bool MeasurementCursor::missing(std::size_t tooth_index) const { return missing_.count(teeth_of(jaw_)[tooth_index]) != 0; }

// Three cells make a tooth: cell 7 of an upper row is index 2, tooth 16.
std::uint8_t MeasurementCursor::tooth_at(std::size_t cell) const { return teeth_of(jaw_).at(cell / kSitesPerTooth); }

void MeasurementCursor::click(std::size_t cell) {
    // A click beyond the row lands on its last cell. It may also land on a missing tooth, where
    // entries are then refused.
    cell_ = std::min(cell, kCells - 1);
    prefix_.reset();
}

// Missing teeth are skipped only when leaving a tooth. In an upper row without 16, the step from
// cell 5 (last of 17) goes to cell 9 (first of 15). Inside a missing tooth, reached by a click, it
// still moves cell by cell. With no present tooth left, the cursor leaves the row.
void MeasurementCursor::step() {
    if (!cell_) return;
    const std::size_t site = *cell_ % kSitesPerTooth;
    if (site + 1 < kSitesPerTooth) {
        ++*cell_;
        return;
    }
    // Off a tooth's last site the cursor passes over the patient's missing teeth.
    for (std::size_t t = *cell_ / kSitesPerTooth + 1; t < 16; ++t) {
        if (!missing(t)) {
            cell_ = t * kSitesPerTooth;
            return;
        }
    }
    cell_.reset();
}

void MeasurementCursor::key(const RowKey& key) {
    if (!cell_) return;  // past the end of the row
    using K = RowKey::Kind;
    if (key.kind == K::right) {
        prefix_.reset();
        step();
        return;
    }
    const std::size_t tooth = *cell_ / kSitesPerTooth;
    // A missing tooth's cells take no entries (only Right moves over them).
    if (missing(tooth)) return;
    Site& site = teeth_[tooth][*cell_ % kSitesPerTooth];
    switch (key.kind) {
        case K::bleeding:
            // Markers neither move the cursor nor drop a pending sign: minus, b, 3 marks bleeding
            // and then stores -3 in the same cell.
            site.bleeding = true;
            return;
        case K::suppuration:
            site.suppuration = true;
            return;
        case K::minus:
        case K::plus:
            prefix_ = key.kind;
            return;
        case K::digit: {
            // A sign applies to the one digit after it: minus then 3 stores -3, plus then 4 stores
            // 14. Values thus run from -9 to 19, which fits the int8_t. A new value replaces the
            // old one but leaves the site's markers.
            int value = key.digit;
            if (prefix_ == K::minus) value = -value;
            if (prefix_ == K::plus) value += 10;
            site.value = static_cast<std::int8_t>(value);
            prefix_.reset();
            step();
            return;
        }
        // Handled before the switch; listed so that every kind has a case.
        case K::right:
            return;
    }
}

const Site& MeasurementCursor::site(std::uint8_t tooth, std::size_t site) const {
    const auto& teeth = teeth_of(jaw_);
    // A tooth of the other jaw isn't found, which gives index 16 and makes at() throw below.
    const auto index = static_cast<std::size_t>(std::find(teeth.begin(), teeth.end(), tooth) - teeth.begin());
    return teeth_.at(index).at(site);
}

std::map<std::uint8_t, ToothSites> MeasurementCursor::entered() const {
    std::map<std::uint8_t, ToothSites> out;
    for (std::size_t t = 0; t < 16; ++t) {
        // A measured 0 counts as entered, because a set value differs from an absent one.
        const bool any = std::any_of(teeth_[t].begin(), teeth_[t].end(), [](const Site& s) { return s != Site{}; });
        if (any) out.emplace(teeth_of(jaw_)[t], teeth_[t]);
    }
    return out;
}

// --- mobility rows ------------------------------------------------------------------------------

MobilityCursor::MobilityCursor(Jaw jaw, std::set<std::uint8_t> missing) : jaw_(jaw), missing_(std::move(missing)) {}

bool MobilityCursor::missing(std::size_t tooth_index) const { return missing_.count(teeth_of(jaw_)[tooth_index]) != 0; }

std::optional<std::size_t> MobilityCursor::next_present(std::size_t after) const {
    for (std::size_t t = after + 1; t < kCells; ++t) {
        if (!missing(t)) return t;
    }
    return std::nullopt;
}

void MobilityCursor::click(std::size_t cell) { cell_ = std::min(cell, kCells - 1); }

void MobilityCursor::key(const RowKey& key) {
    if (!cell_) return;
    using K = RowKey::Kind;
    const std::size_t at = *cell_;
    if (key.kind == K::right) {
        // From a missing tooth's cell Right goes on to the next present tooth; from a present
        // tooth's cell it moves one cell.
        if (missing(at)) {
            cell_ = next_present(at);
        } else {
            // This can land on a missing tooth, unlike the move after a grade. In an upper row
            // without 17, Right from 18 stops on 17, while a grade typed at 18 goes on to 16.
            cell_ = at + 1 < kCells ? std::optional<std::size_t>(at + 1) : std::nullopt;
        }
        return;
    }
    if (key.kind != K::digit && key.kind != K::minus) return;
    if (missing(at)) return;
    // Minus is a grade of its own here, not a sign for the next digit, so each accepted key fills
    // a cell and moves on.
    grades_[at] = key.kind == K::minus ? std::string("-") : std::to_string(key.digit);
    cell_ = next_present(at);
}

std::map<std::uint8_t, std::string> MobilityCursor::entered() const {
    std::map<std::uint8_t, std::string> out;
    for (std::size_t t = 0; t < kCells; ++t) {
        if (grades_[t]) out.emplace(teeth_of(jaw_)[t], *grades_[t]);
    }
    return out;
}

}  // namespace kelo::sim::exact
