// Seeded randomness that gives the same numbers on every build: a small PRNG and
// smooth value noise.
#pragma once

#include <cstdint>

// xorshift64* with a fixed seed.
class TRandom {
 public:
  explicit TRandom(std::uint64_t seed) : FState(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  std::uint64_t Next();
  double Uniform();                          // [0, 1)
  double Range(double low, double high);     // [low, high)

 private:
  std::uint64_t FState;
};

// A hash of a lattice point, in [0, 1).
double Hash2(int x, int y, std::uint32_t seed);
// Value noise in [0, 1), smooth between lattice points one unit apart.
double ValueNoise(double x, double y, std::uint32_t seed);
// Fractal sum of octaves of value noise, normalised to [0, 1).
double Fbm(double x, double y, int octaves, std::uint32_t seed);
