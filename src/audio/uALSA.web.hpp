// Plays one buffer of interleaved 16-bit PCM samples through the page's Web Audio
// context, optionally over and over. The browser build's twin of uALSA.hpp: the same
// configuration and calls; the browser plays on its own audio thread.
#pragma once

#include <cstdint>
#include <string>

#include "scene/uShared.hpp"

// ALSA's number of signed 16-bit little-endian samples, the one format played here.
inline constexpr std::int32_t SoundFormatS16LE = 2;

struct TALSAConfig {
  std::string Device;
  std::int32_t SampleRate = 0;
  std::uint32_t Channels = 0;
  std::int32_t Format = SoundFormatS16LE;
};

class TALSA {
 public:
  // Writes the lines the device's setup writes. A configuration other than 16-bit
  // samples on one or two channels ends the process with exit code 110, as a device
  // that refuses it does.
  explicit TALSA(const TALSAConfig& config);

  // Plays `buffer` (shared, not copied here); false when it is playing already.
  bool PlayBuffer(const TUInt8DynArray& buffer, bool loop);
  // Hands the buffer to the page's audio context, which starts it at once.
  void Start();

  bool Busy() const { return FBusy; }
  bool Looping() const { return FLoop; }

 private:
  TALSAConfig FConfig;
  TUInt8DynArray FBuffer;
  bool FLoop = false;
  bool FBusy = false;
};
