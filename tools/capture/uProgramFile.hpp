// The program whose show the capture draws: a file of its own, read whole into the
// capture's memory through one descriptor before anything of it is used. A file
// rewritten in place meanwhile (a cp onto it) then changes nothing under the capture,
// where a mapping of it would end the capture with SIGBUS once the file is shorter.
#pragma once

#include <string>

#include "engine/uBundle.hpp"

// The program that travels with the capture tool: "tolvane" in the tool's own folder
// (in the build, a link to the program built beside it), so that a copied tool draws
// the show of the program copied beside it.
std::string ProgramBesideTool();

// Reads the file at `path` through one descriptor and opens the bundle it carries.
// Throws ECaptureError when it cannot be read, EBundleError (as the program's own
// start would) when it carries no bundle or a malformed one, std::bad_alloc without
// the memory.
TResourceBundle ReadProgramBundle(const std::string& path);
