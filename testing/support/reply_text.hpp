// The text a command's reply reaches the page with: pre-written text as it is, a tree as the
// bridge writes it. For tests that pin member order and the exact form of a reply.
#pragma once

#include <future>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "kt/json_writer.hpp"

namespace kt::testing {

inline std::string reply_text_of(Dispatcher& d, std::string_view name, nlohmann::json args = nlohmann::json::object()) {
  std::promise<CommandReply> p;
  auto f = p.get_future();
  if (!d.call(name, std::move(args), [&p](CommandReply r) { p.set_value(std::move(r)); }))
    return "not found: " + std::string(name);
  auto r = f.get();
  json::JsonWriter w;
  if (!r) {
    w.value(r.error());
    return "error: " + w.take();
  }
  if (r->is_text()) return r->text();
  w.value(static_cast<const nlohmann::json&>(*r));
  return w.take();
}

}  // namespace kt::testing
