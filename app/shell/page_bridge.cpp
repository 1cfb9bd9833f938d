// The page bridge: invoke messages from the page to the dispatcher (or the shell's plugin
// operations) and their replies, and the event push from any thread to the page, flushed in
// order on the main thread.
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "app/dispatch/dispatcher.hpp"
#include "app/shell/bridge_script.hpp"
#include "app/shell/gtk_shell_internal.hpp"
#include "logger_qm.hpp"

namespace kt::shell {

namespace {

// Batches larger than this go out in more than one evaluate call.
constexpr std::size_t kMaxScriptBatch = 4u << 20;

}  // namespace

void GtkShell::Impl::queue_script(std::string script) {
  bool schedule = false;
  {
    std::lock_guard lk(push_mu);
    pending += script;
    if (!flush_scheduled) flush_scheduled = schedule = true;
  }
  if (schedule) idle_call([this] { flush(); });
}

void GtkShell::Impl::flush() {
  for (;;) {
    std::string batch;
    {
      std::lock_guard lk(push_mu);
      if (pending.empty()) {
        flush_scheduled = false;
        return;
      }
      if (pending.size() <= kMaxScriptBatch) {
        batch.swap(pending);
      } else {
        // Cut after a complete statement: every pushed script ends with ';'.
        auto cut = pending.rfind(";window.__KT_PUSH__", kMaxScriptBatch);
        std::size_t n = cut == std::string::npos ? pending.size() : cut + 1;
        batch = pending.substr(0, n);
        pending.erase(0, n);
      }
    }
    if (view)
      webkit_web_view_evaluate_javascript(view, batch.data(), static_cast<gssize>(batch.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }
}

namespace {

std::string reply_text(const CommandReply& r) {
  nlohmann::json out;
  if (r) {
    out = {{"ok", true}, {"value", *r}};
  } else {
    out = {{"ok", false}, {"error", r.error()}};
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
  void send(const CommandReply& r) {
    std::string text = reply_text(r);
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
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

void GtkShell::Impl::on_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending_reply = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto respond = [pending_reply](CommandReply r) {
    if (on_main_thread()) {
      pending_reply->send(r);
    } else {
      idle_call([pending_reply, r = std::move(r)] { pending_reply->send(r); });
    }
  };
  std::string cmd;
  nlohmann::json args;
  {
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto body = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      respond(reply_error("invalid invoke message"));
      return;
    }
    cmd = body["cmd"].get<std::string>();
    args = body.contains("args") ? std::move(body["args"]) : nlohmann::json::object();
  }
  static std::once_flag first_call;
  std::call_once(first_call, [&] { LOG_INFO("[Shell] first page call {} after {}ms", cmd, ms_since_process_start()); });
  CallOrigin origin{.local = view && is_app_page(webkit_web_view_get_uri(view)), .window = "main", .webview = "main"};
  if (auto ok = context->authority.check(cmd, origin); !ok) {
    respond(reply_error(ok.error()));
    return;
  }
  if (cmd.starts_with("plugin:")) {
    ops->call(cmd, std::move(args), std::move(respond));
    return;
  }
  if (!dispatcher->call(cmd, std::move(args), respond, "main")) respond(reply_error(Dispatcher::not_found(cmd)));
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->queue_script(event_script(event, payload));
}

void GtkShell::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  if (window != config::kMainWindowLabel) return;
  impl_->queue_script(event_script(event, payload));
}

bool GtkShell::send_channel(const ChannelRef& channel, const nlohmann::json& message) {
  if (channel.window != config::kMainWindowLabel) return false;
  {
    std::lock_guard lk(impl_->channel_mu);
    if (!impl_->live_channels.contains(channel.id)) return false;
  }
  impl_->queue_script(channel_script(channel.id, message));
  return true;
}

}  // namespace kt::shell
