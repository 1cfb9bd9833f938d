// OpencodeService: the coding-agent launcher (runtime unpacking, per-tab configuration).
#pragma once

namespace kt {

class OpencodeService {};

}  // namespace kt
