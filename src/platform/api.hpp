// The platform seam: everything the program asks of the operating system goes through the one
// installed backend, platform::api(). Code above src/platform/ includes these headers only,
// never a platform header, and never knows which backend answers.
//
//   auto& os = platform::api();
//   for (Hwnd w : os.enum_windows().value_or({})) { ... os.get_window_text(w, 512) ... }
#pragma once

#include <memory>

#include "platform/credentials.hpp"
#include "platform/gdi.hpp"
#include "platform/input.hpp"
#include "platform/shell.hpp"
#include "platform/types.hpp"
#include "platform/uia.hpp"
#include "platform/windows.hpp"

namespace kelo::platform {

class Api : public WindowApi,
            public ProcessApi,
            public UiaApi,
            public InputApi,
            public GdiApi,
            public ShellApi,
            public CredentialApi {
public:
    ~Api() override = default;
};

// The installed backend. On this machine the default is an empty simulated desktop until
// start-up (or a test) installs another.
Api& api();
std::shared_ptr<Api> api_ptr();
// Installs a backend for the whole process; nullptr puts back a fresh empty default. A
// replaced backend is kept alive for the rest of the process (references may still be held).
void set_api(std::shared_ptr<Api> backend);

}  // namespace kelo::platform
