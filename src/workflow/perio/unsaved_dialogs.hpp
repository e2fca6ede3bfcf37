// The "Add Perio Chart" dialogs that runs have typed rows into and not seen saved. The program
// cannot read Exact's cells back, so this is how a run knows that a dialog it finds open holds
// values: a cancelled or failed run leaves its rows there (as it should), and a later run must
// neither add its own rows to them nor save the mix.
//
//   dialogs->mark(dialog);            // before the first row is typed into it
//   if (dialogs->holds(dialog)) ...   // a run that finds it open types nothing
//
// A dialog that Exact closed (saved or not) is no longer on the desktop and holds nothing.
//
// One record per application (the perio actions share it); any thread may call it.
#pragma once

#include <mutex>
#include <set>

#include "platform/types.hpp"

namespace kelo::workflow::perio {

class UnsavedDialogs {
public:
    // Also forgets the dialogs that are no longer on the desktop (closed without saving).
    void mark(platform::Hwnd dialog);
    bool holds(platform::Hwnd dialog) const;

private:
    mutable std::mutex mutex_;
    std::set<platform::Hwnd> dialogs_;
};

}  // namespace kelo::workflow::perio
