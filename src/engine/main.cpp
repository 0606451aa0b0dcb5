#include "uEntry.hpp"

int main(int argc, char** argv) { RunTolvane(argc, argv); }
