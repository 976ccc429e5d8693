// Reproducible incompressible test data for the engine tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace holdrim::backupengine {

inline std::vector<std::byte> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

}  // namespace holdrim::backupengine
