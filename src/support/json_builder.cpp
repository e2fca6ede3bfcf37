#include "support/json_builder.hpp"

#include <utility>

namespace kelo::support {
namespace {

constexpr unsigned kValuesBetweenLooks = 64 * 1024;
// The allocator's own bytes beside each block, a red-black tree node's colour and links, and the
// longest string kept inside its object.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kTreeLinkBytes = 32;
constexpr std::size_t kInlineStringBytes = 15;

std::size_t block(std::size_t bytes) { return bytes + kBlockOverhead; }

}  // namespace

bool JsonBuilder::string(string_t& value) {
    bytes_ += block(sizeof(string_t));
    if (value.capacity() > kInlineStringBytes) bytes_ += block(value.capacity() + 1);
    return put(json(std::move(value)));
}

bool JsonBuilder::binary(binary_t& value) {
    bytes_ += block(sizeof(binary_t)) + block(value.capacity());
    return put(json::binary(std::move(value)));
}

bool JsonBuilder::start_object(std::size_t) {
    bytes_ += block(sizeof(json::object_t));
    return open(json::object());
}

bool JsonBuilder::start_array(std::size_t) {
    bytes_ += block(sizeof(json::array_t));
    return open(json::array());
}

bool JsonBuilder::key(string_t& name) {
    // A member's node: the tree's links, the key and the value's slot.
    bytes_ += block(kTreeLinkBytes + sizeof(json::object_t::value_type));
    if (name.capacity() > kInlineStringBytes) bytes_ += block(name.capacity() + 1);
    member_ = &open_.back()->get_ref<json::object_t&>()[std::move(name)];
    return true;
}

bool JsonBuilder::parse_error(std::size_t position, const std::string&, const json::exception& e) {
    fault_ = Fault{e.what(), e.id, position};
    return false;
}

std::size_t JsonBuilder::publish() {
    if (hooks_.footprint != nullptr) hooks_.footprint->store(bytes_, std::memory_order_relaxed);
    return bytes_;
}

// Where the value goes: the root, the end of the open array, or the member of the last key.
JsonBuilder::json* JsonBuilder::place(json&& value) {
    if (open_.empty()) {
        root_ = std::move(value);
        return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
        auto& elements = container.get_ref<json::array_t&>();
        const std::size_t room = elements.capacity();
        elements.push_back(std::move(value));
        // What the array's buffer grew by: the slots of its values and its spare room.
        if (elements.capacity() != room) bytes_ += (elements.capacity() - room) * sizeof(json) + (room == 0 ? kBlockOverhead : 0);
        return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
}

// Every so many values and containers: whether to stop, and what the document takes.
bool JsonBuilder::look() {
    if (++values_ % kValuesBetweenLooks != 0) return true;
    publish();
    if (hooks_.abandon != nullptr && hooks_.abandon->load(std::memory_order_relaxed)) {
        abandoned_ = true;
        return false;
    }
    return true;
}

bool JsonBuilder::open(json&& container) {
    if (open_.size() >= hooks_.max_depth) {
        too_deep_ = true;
        return false;
    }
    if (!look()) return false;
    open_.push_back(place(std::move(container)));
    return true;
}

}  // namespace kelo::support
