// Turns a 32-bit BMP resource into a GL texture and its TTexture record.
#pragma once

#include "../engine/uBundle.hpp"
#include "uGLX.hpp"

// Reads the headers, logs the picture's figures and uploads the pixels as they lie in
// the file (GL_BGRA). Ends the process with exit code 1 on a bad header, and on a
// picture GL cannot take as stored (not 32 bits per pixel, top-down, empty, or 4 GiB of
// pixel data or more); short pixel data throws EStreamError("Stream read error"). Needs a
// current GL context; leaves the new texture bound to GL_TEXTURE_2D.
TTexture LoadTexture(TResource& resource);
