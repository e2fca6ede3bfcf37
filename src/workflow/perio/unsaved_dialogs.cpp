/*
 * Keeps a mutex-guarded set of window handles, where adding one also drops every other recorded
 * handle that is no longer visible.
 */
#include "workflow/perio/unsaved_dialogs.hpp"

#include <vector>

#include "system/window.hpp"

namespace kelo::workflow::perio {

void UnsavedDialogs::mark(platform::Hwnd dialog) {
    std::vector<platform::Hwnd> known;
    {
        std::lock_guard lock(mutex_);
        known.assign(dialogs_.begin(), dialogs_.end());
    }
    // The window checks stay outside the lock.
    std::vector<platform::Hwnd> gone;
    for (const platform::Hwnd window : known) {
        // The dialog being marked is exempt from the check, because it is inserted below whatever
        // its visibility.
        if (window != dialog && !system::window::is_visible(window)) gone.push_back(window);
    }
    std::lock_guard lock(mutex_);
    for (const platform::Hwnd window : gone) dialogs_.erase(window);
    dialogs_.insert(dialog);
}

bool UnsavedDialogs::holds(platform::Hwnd dialog) const {
    std::lock_guard lock(mutex_);
    return dialogs_.contains(dialog);
}

}  // namespace kelo::workflow::perio
