// The program entry: the banner, the command line, and the start-up sequence.
#pragma once

#include <string>

// Writes the eleven banner lines.
void WriteBanner();

// Scans the arguments (argv[0] is the program's name) and sets `deviceName` to the
// value of the last "--device <name>" pair. Prints nothing and never fails.
void ParseCommandLine(std::string& deviceName, int argc, const char* const* argv);

// A closed standard descriptor would be taken by the next file opened, the X connection
// among them, and the log lines would be written into it: each is opened on /dev/null
// instead, so that a closed output is just a silent run. Halts with 217 when /dev/null
// cannot be opened. First thing in a program, before anything opens a file.
void OpenStandardDescriptors();

// The whole program: banner, command line, engine, assets, scene, main loop.
// Never returns.
[[noreturn]] void RunTolvane(int argc, const char* const* argv);
