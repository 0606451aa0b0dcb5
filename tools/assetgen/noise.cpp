/*
 * Produces repeatable pseudo-random numbers in two ways: a generator whose results depend on the
 * order of calls, and a stateless lattice hash that is interpolated into smooth noise and then
 * layered in octaves.
 */
#include "noise.hpp"

#include <cmath>

std::uint64_t TRandom::Next() {
  FState ^= FState >> 12;
  FState ^= FState << 25;
  FState ^= FState >> 27;
  return FState * 0x2545F4914F6CDD1Dull;
}

double TRandom::Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }

double TRandom::Range(double low, double high) { return low + (high - low) * Uniform(); }

double Hash2(int x, int y, std::uint32_t seed) {
  std::uint32_t h = std::uint32_t(x) * 0x8DA6B343u ^ std::uint32_t(y) * 0xD8163841u ^ seed * 0xCB1AB31Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return double(h) * (1.0 / 4294967296.0);
}

double ValueNoise(double x, double y, std::uint32_t seed) {
  // Floor, unlike truncation, keeps the cells continuous below zero: x = -0.25 gives ix = -1 and
  // tx = 0.75.
  double fx = std::floor(x), fy = std::floor(y);
  int ix = int(fx), iy = int(fy);
  double tx = x - fx, ty = y - fy;
  tx = tx * tx * tx * (tx * (tx * 6 - 15) + 10);
  ty = ty * ty * ty * (ty * (ty * 6 - 15) + 10);
  double a = Hash2(ix, iy, seed), b = Hash2(ix + 1, iy, seed);
  double c = Hash2(ix, iy + 1, seed), d = Hash2(ix + 1, iy + 1, seed);
  double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
  return top + (bottom - top) * ty;
}

double Fbm(double x, double y, int octaves, std::uint32_t seed) {
  double sum = 0, amplitude = 0.5, total = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += amplitude * ValueNoise(x, y, seed + std::uint32_t(i) * 101u);
    total += amplitude;
    // Shifted octaves, not rotated ones, so that stretched noise stays level.
    x = x * 2.03 + 17.3;
    y = y * 1.97 + 9.1;
    amplitude *= 0.5;
  }
  // Dividing by the summed weights, 0.875 for three octaves, restores the full range; octaves must
  // be at least 1, or this is 0 / 0.
  return sum / total;
}
