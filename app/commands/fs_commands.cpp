// fs_* and read_text_file: the local side of the file-transfer view, the open-file and backup
// dialogs, and staging uploads. Bodies are thin; the rules live in services/local_files.
#include <exception>

#include "app/commands/desktop_groups.hpp"
#include "app/services/desktop/desktop_opener.hpp"
#include "app/services/desktop/local_files.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

namespace lf = local_files;

// The size handed to the writer counts 2 for the brackets and 100 per entry, so 3 entries ask for
// 302 and an empty folder asks for 2 and still answers [].
CommandReply entries_reply(const std::vector<lf::DirEntry>& entries) {
  json::JsonWriter w(2 + entries.size() * 100);
  w.begin_array();
  for (const auto& e : entries) w.value(lf::to_json(e));
  w.end_array();
  return reply_with_text(w.take());
}

// The path is expanded once, before the two branches part, so both act on the expanded form and
// their error texts quote that rather than what the caller typed.
CommandReply open_in_file_manager(const std::string& raw, bool reveal) {
  auto path = lf::expand_path(raw);
  if (!path) return reply_error(path.error());
  if (reveal) {
    // Passing nullptr makes realpath allocate the result, so it is copied into a string and
    // released with free. It resolves symlinks and dot segments and needs the target to exist, so
    // a missing file ends here with the errno text and the desktop is not asked.
    char* real = ::realpath(path->c_str(), nullptr);
    if (!real) return reply_error(fmt::format("Failed to reveal '{}': {}", *path, os_error(errno)));
    std::string canonical(real);
    std::free(real);
    if (auto r = desktop_opener::reveal(canonical); !r)
      return reply_error(fmt::format("Failed to reveal '{}': {}", *path, r.error().message));
    return Json(nullptr);
  }
  // Opening hands over the expanded path without realpath, so symlinks and dot segments stay as
  // they were given.
  if (auto r = desktop_opener::open_path(*path); !r)
    return reply_error(fmt::format("Failed to open '{}': {}", *path, r.error().message));
  return Json(nullptr);
}

}  // namespace

void register_fs_commands(Dispatcher& d) {
  d.add({"fs_read_dir", ReplyMode::Task, {{"path", ArgType::Text}, {"showHidden", ArgType::Bool, true}}},
        [](CallContext&, const Args& a) -> CommandReply {
          auto entries = lf::read_dir(a.get<std::string>("path"), a.opt<bool>("showHidden").value_or(false));
          if (!entries) return reply_error(entries.error());
          return entries_reply(*entries);
        });

  d.add({"read_text_file", ReplyMode::Task, {{"path", ArgType::Text}}},
        [](CallContext&, const Args& a) -> CommandReply {
          return to_reply(lf::read_text_file(a.get<std::string>("path")));
        });

  d.add({"fs_write_text_file", ReplyMode::Task, {{"path", ArgType::Text}, {"content", ArgType::Text}}},
        [](CallContext&, const Args& a) -> CommandReply {
          // An error returned by the service goes out unchanged, while a thrown exception gets a
          // prefix, so the two can be told apart in the reply.
          try {
            auto r = lf::write_text_file(a.get<std::string>("path"), a.get<std::string>("content"));
            if (!r) return reply_error(r.error());
          } catch (const std::exception& ex) {
            return reply_error(fmt::format("Write task failed: {}", ex.what()));
          }
          return Json(nullptr);
        });

  d.add({"fs_delete", ReplyMode::Task, {{"path", ArgType::Text}}}, [](CallContext&, const Args& a) -> CommandReply {
    return to_reply(lf::remove_path(a.get<std::string>("path")));
  });

  d.add({"fs_rename", ReplyMode::Task, {{"oldPath", ArgType::Text}, {"newPath", ArgType::Text}}},
        [](CallContext&, const Args& a) -> CommandReply {
          return to_reply(lf::rename_path(a.get<std::string>("oldPath"), a.get<std::string>("newPath")));
        });

  d.add({"fs_home", ReplyMode::Task, {}},
        [](CallContext&, const Args&) -> CommandReply { return to_reply(lf::home_dir()); });

  // Answers an empty array without asking the system.
  d.add({"fs_drives", ReplyMode::Task, {}}, [](CallContext&, const Args&) -> CommandReply { return Json::array(); });

  d.add({"fs_open_in_file_manager", ReplyMode::Task, {{"path", ArgType::Text}, {"reveal", ArgType::Bool}}},
        [](CallContext&, const Args& a) -> CommandReply {
          return open_in_file_manager(a.get<std::string>("path"), a.get<bool>("reveal"));
        });

  d.add({"fs_stage_to_tmp", ReplyMode::Task, {{"srcPath", ArgType::Text}}},
        [](CallContext&, const Args& a) -> CommandReply {
          const auto& src = a.get<std::string>("srcPath");
          const std::uint32_t id = lf::staging_id_now();
          // Declared outside the try block because the checks after it need the value once the
          // copy has finished.
          Result<std::filesystem::path> staged;
          try {
            // The id taken above goes into the staging step, and staging the same file twice has
            // to end in two separate directories.
            staged = lf::stage_to_tmp(src, "/tmp", id);
          } catch (const std::exception& ex) {
            return reply_error(fmt::format("join error: {}", ex.what()));
          }
          if (!staged) return reply_error(staged.error());
          LOG_INFO("[FS] fs_stage_to_tmp ok dest:{}", staged->string());
          // A Linux path is plain bytes and need not be UTF-8, which a JSON string must be, hence
          // the conversion before it enters the reply.
          return Json{{"stagedPath", utf8::from_lossy(staged->string())}};
        });
}

}  // namespace kt
