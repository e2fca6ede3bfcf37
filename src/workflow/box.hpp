// A value kept on the heap that copies deeply: the boxed children of a workflow node tree.
// A Box holds a value from construction on (a default Box holds T{}), so a node's branch or
// body is never missing; an optional one is written std::optional<Box<T>>. A moved-from Box may
// only be assigned to or destroyed.
#pragma once

#include <memory>
#include <utility>

namespace kelo::workflow {

template <class T>
class Box {
public:
    Box() : value_(std::make_unique<T>()) {}
    Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // implicit: a node is its box
    Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
    Box(Box&& other) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) value_ = std::make_unique<T>(*other.value_);
        return *this;
    }
    Box& operator=(Box&& other) noexcept = default;
    ~Box() = default;

    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

private:
    std::unique_ptr<T> value_;
};

}  // namespace kelo::workflow
