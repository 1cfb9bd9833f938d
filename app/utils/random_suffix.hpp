// Random characters that keep temporary file names beside a target apart (".tmpk3x9qa").
// Lower-case letters and digits; the file is still created with O_EXCL, so the draw need not be
// unpredictable. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace kt {

std::string random_suffix(std::size_t count = 6);

}  // namespace kt
