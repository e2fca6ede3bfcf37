// The one builder of a JSON document on nlohmann's public SAX interface, for the reads that must
// bound what a text from outside may do while it is parsed:
//
//   nlohmann::json value;
//   JsonBuilder builder(value, {.max_depth = 512, .abandon = &stop, .footprint = &bytes});
//   nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
//
// - the depth bound: a container that would open deeper stops the parse (too_deep());
// - the abandon flag, looked at every so many values: a long parse whose result is no longer
//   wanted stops soon (abandoned());
// - the size count: what the document takes in memory, as far as its values tell (their slots,
//   the blocks of strings, containers and members, arrays' spare room), told to `footprint` every
//   so many values and by publish(), so that another thread can read it while the parse goes on.
//
// A key given twice keeps its later value, as nlohmann's own parse does. A reader that wants to see
// the values as they come overrides a callback and calls the builder's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace kelo::support {

class JsonBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    using json = nlohmann::json;

    struct Hooks {
        std::size_t max_depth = kMaxJsonDepth;          // containers open at once, at most
        const std::atomic<bool>* abandon = nullptr;     // stop soon once true
        std::atomic<std::size_t>* footprint = nullptr;  // what the document takes so far
    };

    // The reader's first fault: its message, its id (nlohmann's parse_error.N, 406 for a number
    // beyond a double) and the byte it lies at, counted from 1.
    struct Fault {
        std::string what;
        int id = 0;
        std::size_t position = 0;
    };

    JsonBuilder(json& root, Hooks hooks) : root_(root), hooks_(hooks) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override;
    bool binary(binary_t& value) override;
    bool start_object(std::size_t) override;
    bool key(string_t& name) override;
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override;
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&, const json::exception& e) override;

    // What the document takes by now, told to `footprint` as well.
    std::size_t publish();
    // The containers open: 1 while the members of the top-level object or array are read.
    std::size_t depth() const { return open_.size(); }
    bool too_deep() const { return too_deep_; }
    bool abandoned() const { return abandoned_; }
    const Fault& fault() const { return fault_; }  // what is empty unless the text is not valid JSON
    Fault take_fault() { return std::move(fault_); }

private:
    json* place(json&& value);
    bool look();
    bool put(json&& value) {
        if (!look()) return false;
        place(std::move(value));
        return true;
    }
    bool open(json&& container);
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    Hooks hooks_;
    std::vector<json*> open_;  // the containers being filled, innermost last
    json* member_ = nullptr;   // the member whose key came last
    unsigned values_ = 0;
    std::size_t bytes_ = 0;
    bool too_deep_ = false;
    bool abandoned_ = false;
    Fault fault_;
};

}  // namespace kelo::support
