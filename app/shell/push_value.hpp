// A pushed payload as data for the page: WebKit hands strings to a called function as
// JavaScript strings, so the large string of a payload reaches the page without the page
// parsing their text again. WebKit does not keep the order of a dictionary's members, so an
// object still travels as text, with its largest string lifted out of it.
#pragma once

#include <glib.h>

#include <span>
#include <string>
#include <string_view>

namespace kt::shell {

// A floating string variant that takes `text` over without a copy. The text must be valid
// UTF-8 without NUL (decoded from, or being, valid JSON text).
GVariant* string_variant(std::string text);

enum class PushShape { Text, Value, Lifted };

// The members of one push's arguments for a payload (one valid JSON value), added to
// `args` (an a{sv} builder): a string as "v" (Value); an object whose longest string member
// has at least `min_lifted` bytes as "j", its text with that member's value written as 0,
// "n", the member's name, and "v", its string (Lifted). Text, with nothing added, for
// anything else (the caller sends the text): no large string, a string holding U+0000, a
// lifted name repeated or named "__proto__".
PushShape add_push_value(GVariantBuilder* args, std::string_view json_text, std::size_t min_lifted);

// Several pushes in one call: every large message crosses to the web process through shared
// memory of its own, which costs more than the copy, so pushes waiting in a row go together.
// The most one call carries, in pushes and in bytes of their arguments:
constexpr std::size_t kMaxPushGroup = 8;
constexpr std::size_t kMaxPushGroupBytes = 1u << 20;

// One call's arguments for the pushes' own arguments (each an a{sv} of "k" and "v", and "j"
// and "n" when lifted), in order: push i's members renamed with its index ("k0", "v0", …), a
// value's "j" and "n" as empty strings. Floating, like a builder's result.
GVariant* group_push_args(std::span<GVariant* const> pushes);
// The constant function body that delivers such a group of `count` pushes (2..kMaxPushGroup).
std::string_view group_push_body(std::size_t count);

}  // namespace kt::shell
