// The registry this build assembles from every command family.
#include "lib/all_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "common/registry_call.hpp"

namespace kelo::lib {
namespace {

using commands::kCommands;
using commands::Registry;
using commands::testing::call;
using nlohmann::json;

class RegistryTest : public ::testing::Test {
protected:
    runtime::Runtime rt_;
};

TEST_F(RegistryTest, NamesMatchExactlyOrNotAtAll) {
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
        if (registry().contains(c.name)) continue;
        EXPECT_FALSE(call(registry(), rt_, std::string(c.name)).recognised) << c.name;
    }
}

}  // namespace
}  // namespace kelo::lib
