// The user script the shell injects at document start into the main view: it defines
// window.__KT__ (invoke, listen, emit, channel) on top of the "kt" script message handler
// with reply, and the internal entry points the shell calls to push events and stream data.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kt::shell {

std::string_view bridge_script();

// A JSON value as JavaScript source text (U+2028/U+2029 escaped).
std::string js_literal(const nlohmann::json& v);
// Script that delivers one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::json& payload);
// Script that delivers one message on a page channel.
std::string channel_script(std::uint32_t id, const nlohmann::json& message);

}  // namespace kt::shell
