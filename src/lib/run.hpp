// The process's start-up sequence and the two callbacks the framework calls back into.
//
// The entry function and its callbacks are in kelo (kelo::run, the name the process entry
// calls), though they live in lib/; the context and framework start-up builds are in kelo::lib.
#pragma once

#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/builder.hpp"
#include "support/result.hpp"

namespace kelo {

// The framework's callbacks, grouped under the name of the sequence that installs them
// (`run::setup`, `run::on_second_instance`). The function run() below shares the name: the
// scope operator finds this struct, a call finds the function.
struct run {
    // The setup hook: starts the background activities, once, before the first event.
    static support::Result<void, std::string> setup(framework::App& app);
    // A second launch of the program: bring the main window back. Its arguments and working
    // folder are not used.
    static void on_second_instance(framework::App app, std::vector<std::string> args, std::string cwd);
};

// Runs the start-up sequence and then the event loop; returns the process's exit code when
// the loop has ended (fatal start-up errors end the process).
int run();

namespace lib {

// The application context this program is built with: the "main" window, the identifier and
// the updater settings.
framework::Context application_context();

// The framework with its services in order, the managed state, the setup hook and the IPC
// command handler.
framework::Builder configure_framework();

}  // namespace lib

}  // namespace kelo
