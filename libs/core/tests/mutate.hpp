#pragma once
// Deterministic inputs for the fuzz checks that run in every build.

#include <cstdint>
#include <string>
#include <vector>

namespace zov::testing {

// The seeds, then `count` copies of random seeds each broken by one to three edits (a byte of
// `alphabet` inserted or written over, a byte removed, a piece repeated, the rest cut off).
std::vector<std::string> mutated_inputs(const std::vector<std::string>& seeds, const std::string& alphabet,
                                        std::uint32_t random_seed, int count = 3000);

}  // namespace zov::testing
