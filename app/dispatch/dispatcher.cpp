/*
 * Looks a command up by name, decodes its JSON arguments as its spec says, runs its handler and
 * delivers one reply. call() runs at-once commands on the calling thread and the others in an
 * executor task; both go through run(), which turns failed decodes and a handler's std::exception
 * into error replies. Tasks hold this and a reference to a table entry, so the dispatcher must
 * outlive them and entries must stay in place. page_reply_text() wraps a reply in a JSON envelope.
 */
#include "app/dispatch/dispatcher.hpp"

#include <charconv>
#include <future>
#include <stdexcept>

#include "kt/json_writer.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The case taken fixes the type inside the std::any, and unpacking must name exactly that type: a
// U16 argument holds std::uint16_t, not int.
Result<std::any> decode_plain(ArgType t, const Json& v) {
  using json::decode;
  auto wrap = [](auto r) -> Result<std::any> {
    if (!r) return std::unexpected(r.error());
    return std::any(std::move(*r));
  };
  switch (t) {
    case ArgType::Text: return wrap(decode<std::string>(v));
    case ArgType::Bool: return wrap(decode<bool>(v));
    case ArgType::U16: return wrap(decode<std::uint16_t>(v));
    case ArgType::U32: return wrap(decode<std::uint32_t>(v));
    case ArgType::U64: return wrap(decode<std::uint64_t>(v));
    case ArgType::Bytes: return wrap(decode<std::vector<std::uint8_t>>(v));
    case ArgType::TextList: return wrap(decode<std::vector<std::string>>(v));
    case ArgType::TextMap: return wrap(decode<std::map<std::string, std::string>>(v));
    case ArgType::JsonObject:
      if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
      return std::any(v);
    case ArgType::JsonValue: return std::any(v);
    case ArgType::Channel: {
      if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
      const auto& s = v.get_ref<const std::string&>();
      std::uint32_t id = 0;
      if (!s.starts_with(kChannelPrefix)) return fail(json::invalid_value(v, "a channel reference"));
      auto digits = std::string_view(s).substr(kChannelPrefix.size());
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      // from_chars stops at the first non-digit, so the end pointer is checked as well:
      // "__CHANNEL__:7" gives id 7, while "__CHANNEL__:7x" and numbers above 4294967295 are
      // refused.
      if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty())
        return fail(json::invalid_value(v, "a channel reference"));
      return std::any(ChannelRef{.id = id});
    }
    default: return fail("unsupported argument type");
  }
}

}  // namespace

// A missing key gives a shared empty std::any, which is how a skipped optional argument looks to a
// handler.
const std::any& Args::at(std::string_view key) const {
  static const std::any kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

Dispatcher::Dispatcher(AppState& state, ShellApi& app) : state_(state), app_(&app) {}

void Dispatcher::add(CommandSpec spec, Handler handler) {
  std::string name(spec.name);
  auto [it, added] = entries_.try_emplace(std::move(name), Entry{std::move(spec), std::move(handler)});
  if (!added) throw std::logic_error("add: command added twice " + it->first);
}

void Dispatcher::bind(std::string_view name, Handler handler) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("bind: unknown command " + std::string(name));
  it->second.handler = std::move(handler);
}

// A second decoder for the same record replaces the first, unlike add(), which throws.
void Dispatcher::register_record(std::string_view record, RecordDecoder decoder) {
  records_[std::string(record)] = std::move(decoder);
}

void Dispatcher::set_managed(std::shared_ptr<TerminalStream> stream, std::shared_ptr<TerminalFlow> flow,
                             std::shared_ptr<RendererWatchdog> watchdog) {
  stream_ = std::move(stream);
  flow_ = std::move(flow);
  watchdog_ = std::move(watchdog);
}

std::string Dispatcher::not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

const CommandSpec* Dispatcher::find(std::string_view name) const {
  // These bounds must cover each registered name: call() looks up through here, so a 6- or
  // 35-character name would count as unknown.
  if (name.size() < 7 || name.size() > 34) return nullptr;
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.spec;
}

std::vector<const CommandSpec*> Dispatcher::specs() const {
  std::vector<const CommandSpec*> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(&e.spec);
  return out;
}

Result<std::any> Dispatcher::decode_arg(const CommandSpec&, const ArgSpec& a, const Json& v) const {
  if (a.type == ArgType::Record || a.type == ArgType::RecordList) {
    auto rit = records_.find(a.record);
    if (a.type == ArgType::Record) {
      // With no decoder registered the handler receives raw Json, so registering one later can
      // change the type it must unpack.
      if (rit == records_.end()) {
        if (!v.is_object() && !v.is_array()) return fail(json::invalid_type(v, fmt::format("struct {}", a.record)));
        return std::any(v);
      }
      return rit->second(v);
    }
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    std::vector<std::any> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (rit == records_.end()) {
        out.emplace_back(e);
        continue;
      }
      auto r = rit->second(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return std::any(std::move(out));
  }
  return decode_plain(a.type, v);
}

CommandReply Dispatcher::run(const Entry& e, const Json& payload, const std::string& window) {
  const CommandSpec& spec = e.spec;
  Args args;
  for (const auto& a : spec.args) {
    auto fail_arg = [&](const std::string& cause) {
      return reply_error(fmt::format("invalid args `{}` for command `{}`: {}", a.key, spec.name, cause));
    };
    const Json* v = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(a.key);
      if (it != payload.end()) v = &*it;
    }
    // An optional argument is skipped when absent or null. A null for a required one goes on to
    // its decoder, and only an absent one is reported as missing.
    if (!v || (a.optional && v->is_null())) {
      if (a.optional) continue;
      if (!v) return fail_arg(fmt::format("command {} missing required key {}", spec.name, a.key));
    }
    auto decoded = decode_arg(spec, a, *v);
    if (!decoded) return fail_arg(decoded.error().message);
    args.set(std::string(a.key), std::move(*decoded));
  }
  // Tested after decoding, so bad arguments are reported first even while bind() has yet to supply
  // a handler.
  if (!e.handler) return reply_error(fmt::format("command {} is not available in this build", spec.name));
  CallContext ctx{
      .state = state_, .app = *app_, .window = window, .stream = stream_, .flow = flow_, .watchdog = watchdog_};
  try {
    return e.handler(ctx, args);
  } catch (const std::exception& ex) {
    LOG_ERROR("[Dispatch] command:{} internal error:{}", spec.name, ex.what());
    return reply_error(fmt::format("internal error in {}: {}", spec.name, ex.what()));
  }
}

// Returns false without calling respond when the name is unknown, leaving the caller to answer, as
// call_sync() does. True means accepted: a spawned command may reply after this returns.
bool Dispatcher::call(std::string_view name, Json payload, Responder respond, std::string window) {
  if (!find(name)) return false;
  const Entry& e = entries_.find(name)->second;
  if (e.spec.mode == ReplyMode::AtOnce) {
    respond(run(e, payload, window));
    return true;
  }
  executor().spawn(
      [this, &e, payload = std::move(payload), respond = std::move(respond), window = std::move(window)]() mutable {
        // Whatever throws on the way (the body's decoders, building or handing over the reply),
        // the call still ends with one reply: its error text.
        std::string failure;
        try {
          respond(run(e, payload, window));
          return;
        } catch (const std::exception& ex) {
          failure = ex.what();
        } catch (...) {
          failure = "unknown exception";
        }
        LOG_ERROR("[Dispatch] command:{} task failed:{}", e.spec.name, failure);
        respond(reply_error(fmt::format("internal error in {}: {}", e.spec.name, failure)));
      });
  return true;
}

std::string page_reply_text(const CommandReply& r) {
  const std::size_t hint = r && r->is_text() ? r->text().size() + 32 : 256;
  json::JsonWriter w(hint);
  w.begin_object();
  if (r) {
    w.member("ok", true).key("value");
    // The text is already JSON and goes in unquoted: [1,2] gives {"ok":true,"value":[1,2]}, where
    // a string value would gain quotes.
    if (r->is_text())
      w.raw(r->text());
    else
      w.value(static_cast<const Json&>(*r));
  } else {
    w.member("ok", false).member("error", r.error());
  }
  w.end_object();
  return w.take();
}

// Reuses the reply's own text buffer instead of copying it into a writer. kHead and the closing
// brace must match the envelope the const overload writes.
std::string page_reply_text(CommandReply&& r) {
  if (!r || !r->is_text()) return page_reply_text(static_cast<const CommandReply&>(r));
  static constexpr std::string_view kHead = R"({"ok":true,"value":)";
  std::string text = std::move(*r).take_text();
  // In place: the listings leave room at the end of their buffer, so this moves bytes only.
  text.reserve(text.size() + kHead.size() + 1);
  text.insert(0, kHead);
  text.push_back('}');
  return text;
}

// Serialized right away, so the keys keep the insertion order that ordered_json holds.
CommandReply ordered_reply(const nlohmann::ordered_json& v) {
  json::JsonWriter w;
  w.value(v);
  return ReplyValue::from_text(w.take());
}

// Swaps the text for its parsed value; a second call does nothing. The text and flag are cleared
// only after parsing, so a parse that throws leaves the reply as text.
void ReplyValue::read_text() {
  if (!is_text_) return;
  static_cast<Json&>(*this) = Json::parse(text_);
  text_.clear();
  is_text_ = false;
}

// Blocks the calling thread until the reply arrives, so the executor must be able to progress
// without that thread.
CommandReply Dispatcher::call_sync(std::string_view name, Json payload, std::string window) {
  // The responder holds its own share of the promise, since get() can wake this thread while
  // set_value() is still finishing in the task.
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto fut = promise->get_future();
  if (!call(
          name, std::move(payload), [promise](CommandReply r) { promise->set_value(std::move(r)); }, std::move(window)))
    return reply_error(not_found(name));
  auto r = fut.get();
  if (r) r->read_text();
  return r;
}

}  // namespace kt
