// A WAV file stored as FLAC: the bundle keeps songs so, as zstd takes hardly anything
// off PCM music. What is stored holds the file's bytes around its samples as they are,
// and the samples as one FLAC stream, so that decoding gives the very bytes of the file:
//
//   u64 head size H, u64 tail size T, H bytes (the file before its samples),
//   T bytes (the file behind them), one FLAC stream of the samples.
//
// The file's size is H + T + the samples' bytes. Only a RIFF/WAVE file whose first
// "data" chunk holds whole frames of 16-bit PCM, mono or stereo, described by a "fmt "
// chunk before it, is stored so.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "scene/uShared.hpp"

// A stored form that does not decode to a file of the expected size, or a stream that
// FLAC cannot be made of; the text says what is wrong, in a few words.
class EFLACError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `content` in the stored form above, the stream at FLAC's highest level, or empty when
// `content` is no WAV file of that kind. Throws EFLACError when libFLAC fails.
std::string EncodeFLAC(const std::string& content);

// The `size` bytes of the file stored as the `storedSize` bytes at `stored`. Throws
// EFLACError when they are not a stored form of a file of that size: a stream that
// FLAC refuses, of another size or layout, or whose samples do not match its MD5.
TUInt8DynArray DecodeFLAC(const std::uint8_t* stored, std::uint64_t storedSize, std::uint64_t size);
