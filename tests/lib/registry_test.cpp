// The registry this build assembles from every command family.
#include "lib/registry.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace kelo::lib {
namespace {

using commands::kCommands;
using commands::Registry;
using nlohmann::json;

// What one call left: whether the registry knew the name, and the future its reply arrives
// through.
struct Call {
    bool recognised = false;
    std::future<framework::ReplyValue> reply;
};

// Invokes a command without waiting for the reply. The promise is shared with the callback because
// the reply may come after this function has returned.
Call call(const Registry& reg, runtime::Runtime& rt, std::string cmd, json args = json::object()) {
    auto promise = std::make_shared<std::promise<framework::ReplyValue>>();
    Call c;
    c.reply = promise->get_future();
    framework::Invocation inv{std::move(cmd), framework::InvokeBody(std::move(args)),
                              framework::Reply([promise](framework::ReplyValue v) { promise->set_value(std::move(v)); })};
    c.recognised = reg.invoke(framework::App(nullptr), std::move(inv), rt);
    return c;
}

class RegistryTest : public ::testing::Test {
protected:
    runtime::Runtime rt_;
};

TEST_F(RegistryTest, NamesMatchExactlyOrNotAtAll) {
    // Wrong case, a letter too many or too few, a leading space and an empty name must all miss:
    // nothing is trimmed or matched by prefix.
    for (const char* name : {"Get_platform_capabilities", "get_platform_capabilitiesx", "get_platform_capabilitie",
                             "GET_PLATFORM_CAPABILITIES", " get_platform_capabilities", ""}) {
        auto c = call(registry(), rt_, name);
        EXPECT_FALSE(c.recognised) << name;
    }
}

TEST_F(RegistryTest, CommandsWithoutABodyAreNotRecognised) {
    // Bodies that a later build adds are not stubbed: the name stays unknown until then.
    for (const auto& c : kCommands) {
        if (c.name == "get_platform_capabilities" || c.name == "check_api_key") continue;
        // Commands with a body are passed over, since invoking them here would run them.
        if (registry().contains(c.name)) continue;
        EXPECT_FALSE(call(registry(), rt_, std::string(c.name)).recognised) << c.name;
    }
}

}  // namespace
}  // namespace kelo::lib
