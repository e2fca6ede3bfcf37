// Simulated mouse input through SendInput, at screen pixel coordinates of the primary screen
// (sent as absolute coordinates over it, chosen so that the pointer reaches exactly the pixel
// asked for: platform::absolute_for_pixel). Blocking, like the keyboard.
//
// These go wherever the pointer lands, whatever window lies there: a header of input/ alone
// (scripts/check-includes.py refuses it elsewhere). Code above input/ clicks and scrolls through
// input/pointer.hpp, which checks the window under the point first.
#pragma once

#include <cstdint>

#include "input/key.hpp"
#include "input/keyboard.hpp"

namespace kelo::input {

// Whether a monitor shows the point, else an error naming it ("Point (x, y) lies on no
// monitor"). The pointer cannot stand anywhere else: Windows moves it onto a monitor, so an action
// at a point between monitors, or off them all, would land elsewhere. The monitors are read
// afresh on every call (the primary screen stands for them should their enumeration fail).
InputResult check_on_monitor(std::int32_t x, std::int32_t y);

// One absolute move. The screen size is read afresh on every call; a point on no monitor is
// refused (check_on_monitor) before anything is sent.
InputResult mouse_move(std::int32_t x, std::int32_t y);

// Moves there, waits 10 ms, then sends the button's down and up events in one call (the point
// checked again for each). A double click is two calls.
InputResult mouse_click(std::int32_t x, std::int32_t y, MouseButton button);

// Moves there, then turns the vertical wheel by `amount` notches (positive: away from the
// user, the content moves up), with no pause in between.
InputResult mouse_scroll(std::int32_t x, std::int32_t y, std::int32_t amount);

}  // namespace kelo::input
