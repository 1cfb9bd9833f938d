/*
 * Puts the SFTP service behind dispatcher commands: opening and closing connections, moving files,
 * and working on remote paths. A handler reads its typed arguments, calls the service in the
 * shared state and turns the result into a reply, mostly with log lines around the call. The
 * connect commands first take the account permit; the others here address a connection by its
 * sftpId or a transfer by its taskId and take none. So a connection has to be opened under an id
 * before the file commands can use that id. The file operations share one helper for logging and
 * error replies.
 */
#include "app/commands/account_permit.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/port_forward_commands.hpp"
#include "app/commands/ssh_args.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// Returns a reference into the argument set, so the result is valid only as long as a. The
// handlers bind it by reference and finish with it before they return.
const std::string& text(const Args& a, const char* key) { return a.get<std::string>(key); }

void register_connect_commands(Dispatcher& d) {
  // The session is not looked up here: the SFTP service gets the SSH service along with the id and
  // decides whether there is anything to connect.
  d.add({"sftp_connect_if_needed", ReplyMode::Task, {{"sshSessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          // Held in a local until the handler returns, so the permit covers the whole connection
          // attempt and not just the check.
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          return to_reply(ctx.state.sftp->connect_if_needed(*ctx.state.ssh, text(a, "sshSessionId")));
        });

  // Opens SFTP with the parameters of an existing SSH session. The session's id also becomes the
  // SFTP id, which is why it is the reply.
  d.add({"sftp_connect", ReplyMode::Task, {{"sshSessionId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& id = text(a, "sshSessionId");
          LOG_INFO("[SFTP] [{}] sftp_connect", id);
          // No parameters means that the session is not known. This is answered before any
          // connection attempt and without a failed line in the log.
          auto params = ctx.state.ssh->get_connect_params(id);
          if (!params) return reply_error(sftp_text::kSessionNotFound);
          if (auto r = ctx.state.sftp->connect_with_params(id, *params); !r) {
            LOG_WARN("[SFTP] [{}] sftp_connect failed error:{}", id, r.error().message);
            return reply_error(r.error());
          }
          LOG_INFO("[SFTP] [{}] sftp_connect ok", id);
          return Json(id);
        });

  // Connects without an SSH session: the caller chooses the sftpId and supplies the host and
  // credentials. The trailing true marks the arguments that may be left out.
  d.add({"sftp_connect_with_host",
         ReplyMode::Task,
         {{"sftpId", ArgType::Text},
          {"host", ArgType::Text},
          {"port", ArgType::U16},
          {"username", ArgType::Text},
          {"password", ArgType::Text, true},
          {"privateKeyPem", ArgType::Text, true},
          {"passphrase", ArgType::Text, true},
          {"socks5Proxy", ArgType::Text, true},
          {"hostKeyIdentity", ArgType::Text, true}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          auto permit = take_account_permit(ctx);
          if (!permit) return reply_error(permit.error());
          const auto& id = text(a, "sftpId");
          // The key's argument name is passed in because the helper has to be told where this
          // command carries it.
          SshConnectParams p = ssh_params_from_args(a, "privateKeyPem");
          LOG_INFO("[SFTP] [{}] sftp_connect_with_host host:{} port:{} user:{} via:{}", id, p.host, p.port, p.username,
                   p.socks5_proxy.value_or("direct"));
          if (auto r = ctx.state.sftp->connect_with_params(id, p); !r) {
            LOG_WARN("[SFTP] [{}] sftp_connect_with_host failed error:{}", id, r.error().message);
            return reply_error(r.error());
          }
          LOG_INFO("[SFTP] [{}] sftp_connect_with_host ok", id);
          return Json(id);
        });

  // Replies null in any case, since the handler takes no result from the service. It needs no
  // permit, so a connection can still be closed after sign-out.
  d.add({"sftp_disconnect", ReplyMode::Task, {{"sftpId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = text(a, "sftpId");
          LOG_INFO("[SFTP] [{}] sftp_disconnect", id);
          ctx.state.sftp->disconnect(id);
          LOG_INFO("[SFTP] [{}] sftp_disconnect ok", id);
          return Json(nullptr);
        });
}

void register_transfer_commands(Dispatcher& d) {
  // The reply is sent once the upload has returned. Cancelling therefore has to come from a second
  // command that carries the same taskId.
  d.add({"sftp_upload",
         ReplyMode::Task,
         {{"taskId", ArgType::Text},
          {"sftpId", ArgType::Text},
          {"localPath", ArgType::Text},
          {"remotePath", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto &task = text(a, "taskId"), &id = text(a, "sftpId");
          const auto &local = text(a, "localPath"), &remote = text(a, "remotePath");
          LOG_INFO("[SFTP] [{}] sftp_upload task:{} local:{} remote:{}", id, task, local, remote);
          // The event sink goes along with the task id, so what the service emits while it runs
          // can be tied to this transfer.
          if (auto r = ctx.state.sftp->upload(ctx.app.events(), task, id, local, remote); !r) {
            LOG_WARN("[SFTP] [{}] sftp_upload task:{} failed error:{}", id, task, r.error().message);
            return reply_error(r.error());
          }
          LOG_INFO("[SFTP] [{}] sftp_upload task:{} ok", id, task);
          return Json(nullptr);
        });

  // The remote path comes before the local one here, the reverse of sftp_upload. Both are strings,
  // so the compiler would not notice a swap; keep this order in step with the service call below.
  d.add({"sftp_download",
         ReplyMode::Task,
         {{"taskId", ArgType::Text},
          {"sftpId", ArgType::Text},
          {"remotePath", ArgType::Text},
          {"localPath", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto &task = text(a, "taskId"), &id = text(a, "sftpId");
          const auto &remote = text(a, "remotePath"), &local = text(a, "localPath");
          LOG_INFO("[SFTP] [{}] sftp_download task:{} remote:{} local:{}", id, task, remote, local);
          if (auto r = ctx.state.sftp->download(ctx.app.events(), task, id, remote, local); !r) {
            LOG_WARN("[SFTP] [{}] sftp_download task:{} failed error:{}", id, task, r.error().message);
            return reply_error(r.error());
          }
          LOG_INFO("[SFTP] [{}] sftp_download task:{} ok", id, task);
          return Json(nullptr);
        });

  // The null reply says only that the request was handed on. It does not tell whether such a task
  // was running, and how the transfer ended is told by the reply of the upload or download itself.
  d.add({"sftp_cancel_transfer", ReplyMode::Task, {{"taskId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& task = text(a, "taskId");
          LOG_INFO("[SFTP] sftp_cancel_transfer task:{}", task);
          ctx.state.sftp->cancel_transfer(task);
          return Json(nullptr);
        });
}

// The common shape of the file operations: start line, the operation, then its ok or failed line.
template <typename Op, typename Ok>
CommandReply logged(const std::string& id, const std::string& start, const std::string& failed_prefix, Op op, Ok ok) {
  // op is run once, after the start line, and has to return a result with a value. ok gets that
  // value, writes the success line and builds the reply. The callers' lambdas capture locals by
  // reference, which holds because both are used before this function returns.
  LOG_INFO("[SFTP] [{}] {}", id, start);
  auto r = op();
  if (!r) {
    // Nothing separates the prefix from "error:", so failed_prefix must end in a blank:
    // "sftp_rename failed " gives "sftp_rename failed error:...".
    LOG_WARN("[SFTP] [{}] {}error:{}", id, failed_prefix, r.error().message);
    return reply_error(r.error());
  }
  return ok(*r);
}

void register_file_commands(Dispatcher& d) {
  d.add({"sftp_list", ReplyMode::Task, {{"sftpId", ArgType::Text}, {"path", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto &id = text(a, "sftpId"), &path = text(a, "path");
          return logged(
              id, "sftp_list path:" + path, fmt::format("sftp_list failed path:{} ", path),
              [&] { return ctx.state.sftp->list(id, path); },
              [&](const std::vector<FileEntry>& entries) -> CommandReply {
                LOG_INFO("[SFTP] [{}] sftp_list ok count:{}", id, entries.size());
                // The size passed grows with the listing: 10 entries give 64 + 10 * 200 = 2064. An
                // empty directory still writes the brackets and replies [].
                json::JsonWriter w(64 + entries.size() * 200);
                w.begin_array();
                for (const auto& e : entries) w.value(e.to_json());
                w.end_array();
                return reply_with_text(w.take());
              });
        });
  // Operations such as mkdir yield success or an error but no value, while logged() passes *r on
  // to ok. This turns success into true and keeps the error as it is; the bool is never false and
  // the callers ignore it.
  auto unit = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  // The handler captures unit by copy, because the local above is gone by the time the command
  // runs.
  d.add({"sftp_mkdir", ReplyMode::Task, {{"sftpId", ArgType::Text}, {"path", ArgType::Text}}},
        [unit](CallContext& ctx, const Args& a) -> CommandReply {
          const auto &id = text(a, "sftpId"), &path = text(a, "path");
          return logged(
              id, "sftp_mkdir path:" + path, fmt::format("sftp_mkdir failed path:{} ", path),
              [&] { return unit(ctx.state.sftp->mkdir(id, path)); },
              [&](bool) -> CommandReply {
                LOG_INFO("[SFTP] [{}] sftp_mkdir ok path:{}", id, path);
                return Json(nullptr);
              });
        });
  d.add({"sftp_delete", ReplyMode::Task, {{"sftpId", ArgType::Text}, {"path", ArgType::Text}}},
        [unit](CallContext& ctx, const Args& a) -> CommandReply {
          const auto &id = text(a, "sftpId"), &path = text(a, "path");
          return logged(
              id, "sftp_delete path:" + path, fmt::format("sftp_delete failed path:{} ", path),
              [&] { return unit(ctx.state.sftp->remove(id, path)); },
              [&](bool) -> CommandReply {
                LOG_INFO("[SFTP] [{}] sftp_delete ok path:{}", id, path);
                return Json(nullptr);
              });
        });
  // The failed line leaves out both paths; they stand in the start line, which carries the same
  // id.
  d.add({"sftp_rename",
         ReplyMode::Task,
         {{"sftpId", ArgType::Text}, {"oldPath", ArgType::Text}, {"newPath", ArgType::Text}}},
        [unit](CallContext& ctx, const Args& a) -> CommandReply {
          const auto &id = text(a, "sftpId"), &from = text(a, "oldPath"), &to = text(a, "newPath");
          return logged(
              id, fmt::format("sftp_rename old:{} new:{}", from, to), "sftp_rename failed ",
              [&] { return unit(ctx.state.sftp->rename(id, from, to)); },
              [&](bool) -> CommandReply {
                LOG_INFO("[SFTP] [{}] sftp_rename ok", id);
                return Json(nullptr);
              });
        });
  // Replies the path as a plain JSON string, not wrapped in an object.
  d.add({"sftp_home", ReplyMode::Task, {{"sftpId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = text(a, "sftpId");
          return logged(
              id, "sftp_home", "sftp_home failed ", [&] { return ctx.state.sftp->home(id); },
              [&](const std::string& path) -> CommandReply {
                LOG_INFO("[SFTP] [{}] sftp_home ok path:{}", id, path);
                return Json(path);
              });
        });
  // Replies an array of strings, one for each root the service reports.
  d.add({"sftp_drives", ReplyMode::Task, {{"sftpId", ArgType::Text}}},
        [](CallContext& ctx, const Args& a) -> CommandReply {
          const auto& id = text(a, "sftpId");
          return logged(
              id, "sftp_drives", "sftp_drives failed ", [&] { return ctx.state.sftp->drives(id); },
              [&](const std::vector<std::string>& roots) -> CommandReply {
                LOG_INFO("[SFTP] [{}] sftp_drives ok count:{}", id, roots.size());
                return Json(roots);
              });
        });
}

}  // namespace

// The port forward commands come in with this group, so a caller that registers it need not add
// them separately.
void register_sftp_commands(Dispatcher& d) {
  register_connect_commands(d);
  register_transfer_commands(d);
  register_file_commands(d);
  register_port_forward_commands(d);
}

}  // namespace kt
