#include "platform/api.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/backend.hpp"

namespace kelo::platform {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Api> current;
    // api() hands out plain references, so a replaced backend lives on.
    std::vector<std::shared_ptr<Api>> retired;
};

Installed& installed() {
    // Never destroyed: threads still running at exit may ask for the backend.
    static auto* state = new Installed();
    return *state;
}

}  // namespace

Api& api() { return *api_ptr(); }

std::shared_ptr<Api> api_ptr() {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    if (!state.current) state.current = detail::default_backend();
    return state.current;
}

void set_api(std::shared_ptr<Api> backend) {
    if (!backend) backend = detail::default_backend();
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    if (state.current == backend) return;
    if (state.current) state.retired.push_back(std::move(state.current));
    state.current = std::move(backend);
}

}  // namespace kelo::platform
