// A reader's result as a test compares it: the error's text, or "<ok>".
#pragma once

#include <string>

#include "support/json_reader.hpp"

namespace kelo::support::json_read {

template <class T>
std::string error_of(const ReadResult<T>& r) {
    return r ? std::string("<ok>") : r.error().text();
}

}  // namespace kelo::support::json_read
