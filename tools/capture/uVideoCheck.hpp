// What the file ffmpeg wrote holds, read from its MP4 index (the "moov" box): the
// number of frames of its video track and whether it has a sound track. ffmpeg's exit
// code alone is its word; this is the file's.
#pragma once

#include <cstdint>
#include <string>

// "" when the file at `path` is an MP4 whose first video track holds `frames` frames
// and which has a sound track with samples; otherwise what is wrong, e.g. "its video
// track holds 3 frames instead of 7".
std::string VideoProblem(const std::string& path, std::int64_t frames);
