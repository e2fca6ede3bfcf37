// Registration of the shell's own commands and the decoding of their arguments.
#pragma once

namespace kelo::lib {

class Registry;

void register_shell_commands(Registry& registry);

}  // namespace kelo::lib
