/*
 * Passes the command line straight to RunTolvane.
 */
#include "engine/uEntry.hpp"

// Without a return statement, main yields 0 once RunTolvane returns.
int main(int argc, char** argv) { RunTolvane(argc, argv); }
