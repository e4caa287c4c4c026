/*
 * Derives broken variants of the seeds from a generator seeded by the caller, so a failing input
 * comes back on the next run with the same arguments; both seeds and alphabet must be non-empty,
 * because their sizes are used as divisors.
 */
#include "mutate.hpp"

#include <random>

namespace zov::testing {

std::vector<std::string> mutated_inputs(const std::vector<std::string>& seeds, const std::string& alphabet,
                                        std::uint32_t random_seed, int count) {
  std::mt19937 random(random_seed);
  std::vector<std::string> out(seeds);
  for (int i = 0; i < count; ++i) {
    std::string text = seeds[random() % seeds.size()];
    // A cut at position 0 or the removal of the last byte empties the text; the edits then stop,
    // as the next modulo by its size would divide by zero.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 5) {
        case 0: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 1: text.erase(at, 1); break;
        case 2: text[at] = alphabet[random() % alphabet.size()]; break;
        case 3: text.insert(random() % text.size(), text.substr(at, random() % 12)); break;
        default: text.resize(at); break;
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace zov::testing
