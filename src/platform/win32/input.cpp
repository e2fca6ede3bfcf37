// SendInput and the screen metrics on Windows.
#include <type_traits>
#include <vector>

#include "platform/win32/backend.hpp"
#include "platform/win32/convert.hpp"

namespace kelo::platform::win32 {

namespace {

// Translates one record into the tagged union SendInput reads: type must match the member filled
// in, ki or mi. A record that is not a keyboard one is taken as a mouse one. A wheel amount of
// -120 becomes 0xFFFFFF88, which the system reads back as -120.
INPUT to_input(const InputRecord& record) {
    INPUT input{};
    if (const auto* key = std::get_if<KeyboardInput>(&record)) {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key->virtual_key;
        input.ki.wScan = key->scan;
        input.ki.dwFlags = key->flags;
        input.ki.time = key->time;
        input.ki.dwExtraInfo = static_cast<ULONG_PTR>(key->extra_info);
    } else {
        const auto& mouse = std::get<MouseInput>(record);
        input.type = INPUT_MOUSE;
        input.mi.dx = mouse.dx;
        input.mi.dy = mouse.dy;
        // The wheel amount travels as a DWORD; a negative amount keeps its bits.
        input.mi.mouseData = static_cast<DWORD>(mouse.mouse_data);
        input.mi.dwFlags = mouse.flags;
        input.mi.time = mouse.time;
        input.mi.dwExtraInfo = static_cast<ULONG_PTR>(mouse.extra_info);
    }
    return input;
}

}  // namespace

// Sends the whole batch in one call, so the system does not mix other input in between its events.
// The result is the number of events inserted, which can be lower than the number given.
std::uint32_t Backend::send_input(std::span<const InputRecord> inputs) {
    if (inputs.empty()) return 0;
    std::vector<INPUT> records;
    records.reserve(inputs.size());
    for (const InputRecord& record : inputs) records.push_back(to_input(record));
    return SendInput(static_cast<UINT>(records.size()), records.data(), static_cast<int>(sizeof(INPUT)));
}

std::int32_t Backend::get_system_metrics(SystemMetric metric) {
    // The enum's value is passed on as the system's index. A result of 0 can be a failure or a
    // real value.
    return GetSystemMetrics(static_cast<int>(metric));
}

}  // namespace kelo::platform::win32
