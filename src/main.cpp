/*
 * Hands control to kelo::run() and returns its result as exit status.
 */
#include "lib/run.hpp"

int main() { return kelo::run(); }
