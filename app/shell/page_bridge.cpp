// The page bridge: invoke messages from the page to the dispatcher (or the shell's plugin
// operations) and their replies, and the event push from any thread to the page, flushed in
// order on the main thread.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/dispatch/dispatcher.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/gtk_shell_internal.hpp"
#include "app/shell/json_scan.hpp"
#include "app/shell/push_value.hpp"
#include "kt/json_writer.hpp"
#include "logger_qm.hpp"

namespace kt::shell {

namespace {

// Batches larger than this go out in more than one call.
constexpr std::size_t kMaxPushBatch = 4u << 20;

// The one function body every push batch runs with: the batch travels as data (argument `b`),
// so the page's engine sees the same short source every time.
constexpr std::string_view kPushBody = "window.__KT_PUSH__ && window.__KT_PUSH__.batch(b);";

// A payload of at least this size goes as data when it can (parsing it in the page would cost
// more than a call of its own); smaller ones share a batch. An object's string members of at
// least kLiftMin bytes travel beside its text.
constexpr std::size_t kDataPushMin = 4096;
constexpr std::size_t kLiftMin = 1024;
// Each push that goes as data is one call with flat arguments (nested dictionaries cost
// WebKit a copy at every level): k, the event name or channel id, and the payload as v, or
// as j, n and v (its text with member n written as 0, and that member's string).
constexpr std::string_view kValueBody = "window.__KT_PUSH__ && window.__KT_PUSH__.one(k, v);";
constexpr std::string_view kLiftedBody = "window.__KT_PUSH__ && window.__KT_PUSH__.lifted(k, j, n, v);";

// One push's arguments and its body, or nothing when it goes as text.
std::optional<std::pair<GVariant*, std::string_view>> data_push(std::string_view target, bool channel,
                                                                std::string_view payload) {
  if (payload.size() < kDataPushMin) return std::nullopt;
  std::uint32_t id = 0;
  if (channel) {
    auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), id);
    if (ec != std::errc() || end != target.data() + target.size()) return std::nullopt;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "k",
                        channel ? g_variant_new_double(id) : g_variant_new_string(std::string(target).c_str()));
  const PushShape shape = add_push_value(&args, payload, kLiftMin);
  if (shape == PushShape::Text) {
    g_variant_builder_clear(&args);
    return std::nullopt;
  }
  return std::pair(g_variant_ref_sink(g_variant_builder_end(&args)),
                   shape == PushShape::Value ? kValueBody : kLiftedBody);
}

}  // namespace

void GtkShell::Impl::queue_script(std::string script) {
  bool schedule = false;
  {
    std::lock_guard lk(push_mu);
    const std::uint64_t page = page_generation.load();
    if (!pending.empty() && pending.back().kind == Outgoing::Kind::Script && pending.back().page == page)
      pending.back().text += script;
    else
      pending.emplace_back(Outgoing::Kind::Script, page, std::move(script));
    if (!flush_scheduled) flush_scheduled = schedule = true;
  }
  if (schedule) idle_call([this] { flush(); });
}

void GtkShell::Impl::append_to_batch(std::uint64_t page, std::string_view target, bool channel,
                                     std::string_view payload) {
  if (pending.empty() || pending.back().kind != Outgoing::Kind::Batch || pending.back().page != page ||
      pending.back().text.size() >= kMaxPushBatch) {
    pending.emplace_back(Outgoing::Kind::Batch, page, std::string());
    pending.back().text.reserve(std::max<std::size_t>(4096, payload.size() + target.size() + 8));
    pending.back().text.push_back('[');
  } else {
    pending.back().text.push_back(',');
  }
  auto& text = pending.back().text;
  if (channel)
    text += target;
  else
    json::append_quoted(text, target);
  text.push_back(',');
  text += payload;
}

void GtkShell::Impl::queue_push(std::string_view target, bool channel, std::string_view payload) {
  bool schedule = false;
  // Read on the sender's thread, before the queue is locked.
  auto data = data_push(target, channel, payload);
  {
    std::lock_guard lk(push_mu);
    const std::uint64_t page = page_generation.load();
    if (data)
      pending.emplace_back(Outgoing::Kind::Data, page, std::string(), data->first, data->second);
    else
      append_to_batch(page, target, channel, payload);
    if (!flush_scheduled) flush_scheduled = schedule = true;
  }
  if (schedule) idle_call([this] { flush(); });
}

void GtkShell::Impl::flush() {
  std::deque<Outgoing> out;
  {
    std::lock_guard lk(push_mu);
    out.swap(pending);
    flush_scheduled = false;
  }
  const std::uint64_t page = page_generation.load();
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (!view) return;
    auto& item = out[at];
    if (item.page != page) continue;
    if (item.kind == Outgoing::Kind::Script) {
      webkit_web_view_evaluate_javascript(view, item.text.data(), static_cast<gssize>(item.text.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (item.kind == Outgoing::Kind::Data) {
      // Data pushes in a row go together, up to a count and a size.
      std::vector<GVariant*> group{item.data};
      std::size_t bytes = g_variant_get_size(item.data);
      while (at + 1 < out.size() && out[at + 1].kind == Outgoing::Kind::Data && out[at + 1].page == page &&
             group.size() < kMaxPushGroup && bytes + g_variant_get_size(out[at + 1].data) <= kMaxPushGroupBytes) {
        group.push_back(out[++at].data);
        bytes += g_variant_get_size(group.back());
      }
      if (group.size() == 1) {
        webkit_web_view_call_async_javascript_function(view, item.body.data(), static_cast<gssize>(item.body.size()),
                                                       item.data, nullptr, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      GVariant* args = g_variant_ref_sink(group_push_args(group));
      const std::string_view body = group_push_body(group.size());
      webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()), args, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
      g_variant_unref(args);
      continue;
    }
    item.text.push_back(']');
    // The text is handed over without a copy; GLib frees it with the variant.
    GVariant* batch = string_variant(std::move(item.text));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "b", batch);
    GVariant* dict = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(view, kPushBody.data(), static_cast<gssize>(kPushBody.size()), dict,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(dict);
  }
}

namespace {

// One invoke's reply, answered on the main thread to the document that asked, or dropped when
// that document is gone. WebKit's reply object is released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  // The value is made in the context the message came in (held until the reply is sent): a VM of
  // the shell's own beside WebKit's corrupted the heap when WebKit let its VM go, which large
  // replies brought about within minutes.
  JSCContext* ctx;
  GtkShell::Impl* impl;
  std::uint64_t page;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, GtkShell::Impl* i)
      : reply(webkit_script_message_reply_ref(r)),
        ctx(JSC_CONTEXT(g_object_ref(c))),
        impl(i),
        page(i->page_generation.load()) {}
  ~PendingReply() {
    auto release = [r = reply, c = ctx] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread())
      release();
    else
      idle_call(std::move(release));
  }
  void send(CommandReply r) {
    if (!impl->view || impl->page_generation.load() != page) {
      LOG_DEBUG("[Shell] reply dropped: the page that asked is gone");
      return;
    }
    // A plain success without a value (every emit) is the page's null, not a text to parse.
    JSCValue* v = r && !r->is_text() && r->is_null() ? jsc_value_new_null(ctx)
                                                     : jsc_value_new_string(ctx, page_reply_text(std::move(r)).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

}  // namespace

namespace {

// Time since exec, from the kernel's record of the process start (clock ticks since boot).
long long ms_since_process_start() {
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // Field 22 overall; the text after ") " starts at field 3.
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  long long ticks = sysconf(_SC_CLK_TCK);
  long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - static_cast<long long>(start_ticks) * 1000 / ticks;
}

}  // namespace

namespace {

// The page's invoke message {"cmd": name, "args": value}: the name decoded, the arguments as
// their text (absent ones as an empty object). A repeated key counts with its last value.
struct InvokeMessage {
  std::string cmd;
  std::string_view args = "{}";
};

std::optional<InvokeMessage> read_invoke_message(std::string_view body) {
  auto members = json_scan::object_members(body);
  if (!members) return std::nullopt;
  std::optional<std::string> cmd;
  InvokeMessage m;
  for (const auto& member : *members) {
    if (member.key == "cmd")
      cmd = json_scan::string_value(member.value);
    else if (member.key == "args")
      m.args = member.value;
  }
  if (!cmd) return std::nullopt;
  m.cmd = std::move(*cmd);
  return m;
}

// What an emit from the page names: the event, the target window, whether the page's bridge
// has delivered it itself, and the payload as its text ("null" when absent). The page's bridge
// sends the emits it makes together as one, their list as "events" (each {event, payload}).
struct PageEmit {
  std::string event;
  std::string target = "main";
  bool delivered = false;
  std::string_view payload = "null";
  std::optional<std::string_view> events;
};

PageEmit read_page_emit(std::string_view args) {
  PageEmit e;
  auto members = json_scan::object_members(args);
  if (!members) return e;
  for (const auto& m : *members) {
    if (m.key == "payload") {
      e.payload = m.value;
    } else if (m.key == "events") {
      e.events = m.value;
    } else if (m.key == "delivered") {
      e.delivered = m.value == "true";
    } else if (m.key == "event" || m.key == "target") {
      auto text = json_scan::string_value(m.value);
      (m.key == "event" ? e.event : e.target) = text ? std::move(*text) : (m.key == "event" ? "" : "main");
    }
  }
  return e;
}

}  // namespace

void GtkShell::Impl::on_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending_reply = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), this);
  auto respond = [pending_reply](CommandReply r) {
    if (on_main_thread()) {
      pending_reply->send(std::move(r));
    } else {
      idle_call([pending_reply, r = std::move(r)]() mutable { pending_reply->send(std::move(r)); });
    }
  };
  // The message is scanned, not read into a tree: only the arguments of a command that takes
  // them as a tree are read, and an emit's payload goes on to the page as the text it came in.
  std::unique_ptr<char, decltype(&g_free)> raw(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr,
                                               &g_free);
  std::string_view body = raw ? std::string_view(raw.get()) : std::string_view();
  auto message = read_invoke_message(body);
  if (!message) {
    respond(reply_error("invalid invoke message"));
    return;
  }
  const std::string& cmd = message->cmd;
  static std::once_flag first_call;
  std::call_once(first_call, [&] { LOG_INFO("[Shell] first page call {} after {}ms", cmd, ms_since_process_start()); });
  CallOrigin origin{.local = view && is_app_page(webkit_web_view_get_uri(view)), .window = "main", .webview = "main"};
  if (auto ok = context->authority.check(cmd, origin); !ok) {
    respond(reply_error(ok.error()));
    return;
  }
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    PageEmit e = read_page_emit(message->args);
    // This shell has one page: an emit the page's bridge has delivered there reaches no other.
    const bool to_page = cmd == "plugin:event|emit_to" ? e.target == config::kMainWindowLabel : !e.delivered;
    if (!e.events) {
      if (to_page) queue_push(e.event, false, e.payload);
    } else if (auto list = json_scan::array_elements(*e.events); !list) {
      respond(reply_error("invalid invoke message"));
      return;
    } else if (to_page) {
      for (std::string_view one : *list) {
        PageEmit item = read_page_emit(one);
        queue_push(item.event, false, item.payload);
      }
    }
    respond(nlohmann::json(nullptr));
    return;
  }
  auto args = nlohmann::json::parse(message->args, nullptr, false);
  if (args.is_discarded()) {
    respond(reply_error("invalid invoke message"));
    return;
  }
  if (cmd.starts_with("plugin:")) {
    ops->call(cmd, std::move(args), std::move(respond));
    return;
  }
  if (!dispatcher->call(cmd, std::move(args), respond, "main")) respond(reply_error(Dispatcher::not_found(cmd)));
}

namespace {

std::string written(const nlohmann::json& v) {
  json::JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->queue_push(event, false, written(payload));
}

void GtkShell::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  if (window != config::kMainWindowLabel) return;
  impl_->queue_push(event, false, written(payload));
}

void GtkShell::emit_text(std::string_view event, std::string payload_json) {
  impl_->queue_push(event, false, payload_json);
}

void GtkShell::emit_to_text(std::string_view window, std::string_view event, std::string payload_json) {
  if (window != config::kMainWindowLabel) return;
  impl_->queue_push(event, false, payload_json);
}

bool GtkShell::send_channel(const ChannelRef& channel, const nlohmann::json& message) {
  return send_channel_text(channel, written(message));
}

bool GtkShell::send_channel_text(const ChannelRef& channel, std::string message_json) {
  if (channel.window != config::kMainWindowLabel) return false;
  {
    std::lock_guard lk(impl_->channel_mu);
    if (!impl_->live_channels.contains(channel.id)) return false;
  }
  impl_->queue_push(std::to_string(channel.id), true, message_json);
  return true;
}

}  // namespace kt::shell
