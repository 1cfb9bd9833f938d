// Dispatcher: the one entry for the page's named commands. It matches the exact name against
// the command table, decodes the payload arguments in declared order (refusing bad input with
// the exact texts before any body runs), runs the body on the executor ("task") or inline
// ("at once"), and replies exactly once. The table is what the command groups add: each group
// file adds its commands, spec and body together. Add commands during start-up only; after
// that the dispatcher is thread-safe and call() may be made from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ports/event_sink.hpp"
#include "kt/json.hpp"
#include "kt/json_writer.hpp"
#include "kt/result.hpp"

namespace kt {

struct AppState;
class ShellApi;
class TerminalStream;
class TerminalFlow;
class RendererWatchdog;

using Json = nlohmann::json;

enum class ArgType {
  Text,
  Bool,
  U16,
  U32,
  U64,
  Bytes,       // JSON array of 0..255 -> std::vector<std::uint8_t>
  TextList,    // std::vector<std::string>
  TextMap,     // std::map<std::string, std::string>
  JsonObject,  // Json (must be an object)
  JsonValue,   // Json
  Record,      // a named record: its registered decoder's type, else Json
  RecordList,  // list of a named record: std::vector<that type>, else std::vector<Json>
  Channel,     // ChannelRef
};

// Names, keys and record names are string literals (the table outlives nothing it points to).
struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
  std::string_view record = {};  // for Record / RecordList
};

enum class ReplyMode { Task, AtOnce };

struct CommandSpec {
  std::string_view name;
  ReplyMode mode;
  std::vector<ArgSpec> args;  // payload keys in decoding order
};

// Decoded arguments, by key. Optional ones that were absent hold nothing.
class Args {
 public:
  template <typename T>
  const T& get(std::string_view key) const {
    return std::any_cast<const T&>(at(key));
  }
  template <typename T>
  std::optional<T> opt(std::string_view key) const {
    const std::any& v = at(key);
    if (!v.has_value()) return std::nullopt;
    return std::any_cast<const T&>(v);
  }
  bool has(std::string_view key) const { return at(key).has_value(); }
  void set(std::string key, std::any v) { values_[std::move(key)] = std::move(v); }

 private:
  const std::any& at(std::string_view key) const;
  std::map<std::string, std::any, std::less<>> values_;
};

// What a body needs beyond its arguments: the injected parameters.
struct CallContext {
  AppState& state;
  ShellApi& app;
  std::string window = "main";
  std::shared_ptr<TerminalStream> stream;
  std::shared_ptr<TerminalFlow> flow;
  std::shared_ptr<RendererWatchdog> watchdog;
};

// A reply value: a tree, or JSON text already written (the list commands write their records
// straight from the rows). The bridge sends text as it is and writes a tree once; call_sync()
// reads text back into the tree so that tests and tools can look into either kind.
class ReplyValue : public Json {
 public:
  using Json::Json;
  ReplyValue(Json v) : Json(std::move(v)) {}
  ReplyValue(const ReplyValue&) = default;
  ReplyValue(ReplyValue&&) noexcept = default;
  ReplyValue& operator=(const ReplyValue&) = default;
  ReplyValue& operator=(ReplyValue&&) noexcept = default;

  // `text` must be one valid JSON value (as JsonWriter writes it).
  static ReplyValue from_text(std::string text) {
    ReplyValue v;
    v.text_ = std::move(text);
    v.is_text_ = true;
    return v;
  }
  bool is_text() const { return is_text_; }
  const std::string& text() const { return text_; }
  std::string take_text() && { return std::move(text_); }
  // Turns a text value into its tree (for callers that read values); a tree stays as it is.
  void read_text();

 private:
  std::string text_;
  bool is_text_ = false;
};

// A reply: a value, or the failure value (an error text as a JSON string, or the share
// commands' error object).
using CommandReply = std::expected<ReplyValue, Json>;

inline CommandReply reply_with_text(std::string json_text) { return ReplyValue::from_text(std::move(json_text)); }

inline CommandReply reply_error(const Error& e) { return std::unexpected(Json(e.message)); }
inline CommandReply reply_error(std::string text) { return std::unexpected(Json(std::move(text))); }

template <typename T>
CommandReply to_reply(Result<T> r) {
  if (!r) return reply_error(r.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(std::move(*r));
  }
}

// A tree whose member order is fixed (records built in declaration order), written as text.
CommandReply ordered_reply(const nlohmann::ordered_json& v);

inline CommandReply to_reply(Result<nlohmann::ordered_json> r) {
  if (!r) return reply_error(r.error());
  return ordered_reply(*r);
}

// A result whose value is JSON text already written.
inline CommandReply to_text_reply(Result<std::string> r) {
  if (!r) return reply_error(r.error());
  return ReplyValue::from_text(std::move(*r));
}

// The reply as the page receives it: {"ok":true,"value":…} or {"ok":false,"error":…}, a text
// value copied in as it is, a tree written once.
std::string page_reply_text(const CommandReply& r);
// The same, taking a text value's buffer for the envelope instead of copying it.
std::string page_reply_text(CommandReply&& r);

using Handler = std::function<CommandReply(CallContext&, const Args&)>;
using RecordDecoder = std::function<Result<std::any>(const Json&)>;
using Responder = std::function<void(CommandReply)>;

class Dispatcher {
 public:
  Dispatcher(AppState& state, ShellApi& app);

  // The shell replaces the headless stand-in once its window exists (before any call).
  void set_shell(ShellApi& app) { app_ = &app; }
  ShellApi& shell() const { return *app_; }

  // Adds a command to the table: its spec and, where this build has one, its body (without one
  // it answers "command … is not available in this build"). Adding a name twice is a
  // programming error.
  void add(CommandSpec spec, Handler handler = {});
  // Replaces the body of a command already added (tests stand in their own). Binding an unknown
  // name is a programming error.
  void bind(std::string_view name, Handler handler);
  // Registers how a named record argument is decoded (e.g. "Host").
  void register_record(std::string_view record, RecordDecoder decoder);

  void set_managed(std::shared_ptr<TerminalStream> stream, std::shared_ptr<TerminalFlow> flow,
                   std::shared_ptr<RendererWatchdog> watchdog);
  std::shared_ptr<TerminalStream> stream() const { return stream_; }
  std::shared_ptr<TerminalFlow> flow() const { return flow_; }

  // Returns false when the name is not a command (the caller replies "Command {} not found").
  // Otherwise the responder is called exactly once: before returning for "at once" commands,
  // from an executor task for the others.
  bool call(std::string_view name, Json payload, Responder respond, std::string window = "main");

  // Synchronous convenience for tests and tools: waits for the reply.
  CommandReply call_sync(std::string_view name, Json payload, std::string window = "main");

  const CommandSpec* find(std::string_view name) const;
  // The table as added, in name order.
  std::vector<const CommandSpec*> specs() const;
  static std::string not_found(std::string_view name);

 private:
  struct Entry {
    CommandSpec spec;
    Handler handler;
  };
  CommandReply run(const Entry& e, const Json& payload, const std::string& window);
  Result<std::any> decode_arg(const CommandSpec& spec, const ArgSpec& a, const Json& v) const;

  AppState& state_;
  ShellApi* app_;
  std::shared_ptr<TerminalStream> stream_;
  std::shared_ptr<TerminalFlow> flow_;
  std::shared_ptr<RendererWatchdog> watchdog_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, RecordDecoder, std::less<>> records_;
};

}  // namespace kt
