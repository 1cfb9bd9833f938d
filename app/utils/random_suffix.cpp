/*
 * Draws count random characters from the pellet_kit library's alphabet.
 */
#include "app/utils/random_suffix.hpp"

#include "pellet_kit.hpp"

namespace kt {

std::string random_suffix(std::size_t count) {
  return pellet_kit::id::random::pick_chars(pellet_kit::id::kAlphabet, count);
}

}  // namespace kt
