// Random version-4 UUIDs in their 36-character lower-case form.
#pragma once

#include <string>

namespace kt::uuid {

std::string v4();
bool is_v4(const std::string& s);

}  // namespace kt::uuid
