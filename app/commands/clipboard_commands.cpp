// clipboard_read_text, clipboard_write_text and clipboard_read_uploadable over the shell's
// DesktopOps (which reaches the clipboard on the main thread with a time limit).
#include <exception>

#include "app/commands/desktop_groups.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/desktop/clipboard_upload.hpp"

namespace kt {
namespace {

// A clipboard action that throws is reported the way a failed blocking task is.
template <typename F>
auto guarded(F&& f) -> CommandReply {
  try {
    return f();
  } catch (const std::exception& ex) {
    return reply_error(fmt::format("join error: {}", ex.what()));
  }
}

}  // namespace

void register_clipboard_commands(Dispatcher& d) {
  d.add({"clipboard_read_text", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    return guarded([&] { return to_reply(ctx.app.desktop().clipboard_read_text()); });
  });

  d.add({"clipboard_write_text", ReplyMode::Task, {{"text", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          return guarded([&] { return to_reply(ctx.app.desktop().clipboard_write_text(a.get<std::string>("text"))); });
        });

  d.add({"clipboard_read_uploadable", ReplyMode::Task, {}}, [](CallContext& ctx, const Args&) -> CommandReply {
    auto raw = [&]() -> Result<clipboard_upload::RawUploadable> {
      try {
        return clipboard_upload::read_pasteboard_phase(ctx.app.desktop());
      } catch (const std::exception& ex) {
        return failf("join error: {}", ex.what());
      }
    }();
    if (!raw) return reply_error(raw.error());
    return guarded([&]() -> CommandReply {
      return ordered_reply(
          clipboard_upload::finalize(std::move(*raw), clipboard_upload::temp_dir(), clipboard_upload::now_ns()));
    });
  });
}

}  // namespace kt
