// The bodies of the fuzz targets. libFuzzer drives them in the fuzz build; the replay
// test runs the seeds and the kept inputs through them in the normal builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Each takes one input and returns 0. An input that breaks a property of the unit
// aborts with a line on standard error; the sanitizers report the rest.
int FuzzBundle(const std::uint8_t* data, std::size_t size);       // TResourceBundle
int FuzzBitmap(const std::uint8_t* data, std::size_t size);       // uBMP without GL
int FuzzWave(const std::uint8_t* data, std::size_t size);         // TWAV::LoadFromFile
int FuzzCommandLine(const std::uint8_t* data, std::size_t size);  // ParseCommandLine

// The names of the targets, as the fuzz build names its executables fuzz_<name>.
const std::vector<std::string>& FuzzTargetNames();
// The target of that name.
using TFuzzTarget = int (*)(const std::uint8_t* data, std::size_t size);
TFuzzTarget FuzzTargetNamed(const std::string& name);
// A few small valid and nearly valid inputs to start from.
std::vector<std::string> FuzzSeeds(const std::string& name);
