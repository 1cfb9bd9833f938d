#include "app/commands/commands.hpp"
#include "app/commands/port_forward_commands.hpp"
#include "app/commands/account_permit.hpp"
#include "app/core/app_state.hpp"
#include "app/core/shell_api.hpp"
#include "app/services/sftp_service.hpp"
#include "app/services/ssh_service.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

const std::string& text(const Args& a, const char* key) { return a.get<std::string>(key); }

void register_connect_commands(Dispatcher& d) {
  d.bind("sftp_connect_if_needed", [](CallContext& ctx, const Args& a) -> CommandReply {
    auto permit = take_account_permit(ctx);
    if (!permit) return reply_error(permit.error());
    return to_reply(ctx.state.sftp->connect_if_needed(*ctx.state.ssh, text(a, "sshSessionId")));
  });

  d.bind("sftp_connect", [](CallContext& ctx, const Args& a) -> CommandReply {
    auto permit = take_account_permit(ctx);
    if (!permit) return reply_error(permit.error());
    const auto& id = text(a, "sshSessionId");
    LOG_INFO("[SFTP] [{}] sftp_connect", id);
    auto params = ctx.state.ssh->get_connect_params(id);
    if (!params) return reply_error(sftp_text::kSessionNotFound);
    if (auto r = ctx.state.sftp->connect_with_params(id, *params); !r) {
      LOG_WARN("[SFTP] [{}] sftp_connect failed error:{}", id, r.error().message);
      return reply_error(r.error());
    }
    LOG_INFO("[SFTP] [{}] sftp_connect ok", id);
    return Json(id);
  });

  d.bind("sftp_connect_with_host", [](CallContext& ctx, const Args& a) -> CommandReply {
    auto permit = take_account_permit(ctx);
    if (!permit) return reply_error(permit.error());
    const auto& id = text(a, "sftpId");
    SshConnectParams p;
    p.host = text(a, "host");
    p.port = a.get<std::uint16_t>("port");
    p.username = text(a, "username");
    p.password = a.opt<std::string>("password");
    p.private_key_pem = a.opt<std::string>("privateKeyPem");
    p.passphrase = a.opt<std::string>("passphrase");
    p.socks5_proxy = a.opt<std::string>("socks5Proxy");
    p.host_key_identity = a.opt<std::string>("hostKeyIdentity");
    LOG_INFO("[SFTP] [{}] sftp_connect_with_host host:{} port:{} user:{} via:{}", id, p.host, p.port, p.username,
             p.socks5_proxy.value_or("direct"));
    if (auto r = ctx.state.sftp->connect_with_params(id, p); !r) {
      LOG_WARN("[SFTP] [{}] sftp_connect_with_host failed error:{}", id, r.error().message);
      return reply_error(r.error());
    }
    LOG_INFO("[SFTP] [{}] sftp_connect_with_host ok", id);
    return Json(id);
  });

  d.bind("sftp_disconnect", [](CallContext& ctx, const Args& a) -> CommandReply {
    const auto& id = text(a, "sftpId");
    LOG_INFO("[SFTP] [{}] sftp_disconnect", id);
    ctx.state.sftp->disconnect(id);
    LOG_INFO("[SFTP] [{}] sftp_disconnect ok", id);
    return Json(nullptr);
  });
}

void register_transfer_commands(Dispatcher& d) {
  d.bind("sftp_upload", [](CallContext& ctx, const Args& a) -> CommandReply {
    const auto &task = text(a, "taskId"), &id = text(a, "sftpId");
    const auto &local = text(a, "localPath"), &remote = text(a, "remotePath");
    LOG_INFO("[SFTP] [{}] sftp_upload task:{} local:{} remote:{}", id, task, local, remote);
    if (auto r = ctx.state.sftp->upload(ctx.app.events(), task, id, local, remote); !r) {
      LOG_WARN("[SFTP] [{}] sftp_upload task:{} failed error:{}", id, task, r.error().message);
      return reply_error(r.error());
    }
    LOG_INFO("[SFTP] [{}] sftp_upload task:{} ok", id, task);
    return Json(nullptr);
  });

  d.bind("sftp_download", [](CallContext& ctx, const Args& a) -> CommandReply {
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

  d.bind("sftp_cancel_transfer", [](CallContext& ctx, const Args& a) -> CommandReply {
    const auto& task = text(a, "taskId");
    LOG_INFO("[SFTP] sftp_cancel_transfer task:{}", task);
    ctx.state.sftp->cancel_transfer(task);
    return Json(nullptr);
  });
}

// The common shape of the file operations: start line, the operation, then its ok or failed line.
template <typename Op, typename Ok>
CommandReply logged(const std::string& id, const std::string& start, const std::string& failed_prefix, Op op, Ok ok) {
  LOG_INFO("[SFTP] [{}] {}", id, start);
  auto r = op();
  if (!r) {
    LOG_WARN("[SFTP] [{}] {}error:{}", id, failed_prefix, r.error().message);
    return reply_error(r.error());
  }
  return ok(*r);
}

void register_file_commands(Dispatcher& d) {
  d.bind("sftp_list", [](CallContext& ctx, const Args& a) -> CommandReply {
    const auto &id = text(a, "sftpId"), &path = text(a, "path");
    return logged(
        id, "sftp_list path:" + path, fmt::format("sftp_list failed path:{} ", path),
        [&] { return ctx.state.sftp->list(id, path); },
        [&](const std::vector<FileEntry>& entries) -> CommandReply {
          LOG_INFO("[SFTP] [{}] sftp_list ok count:{}", id, entries.size());
          Json out = Json::array();
          for (const auto& e : entries) out.push_back(e.to_json());
          return out;
        });
  });
  auto unit = [](auto r) -> Result<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  d.bind("sftp_mkdir", [unit](CallContext& ctx, const Args& a) -> CommandReply {
    const auto &id = text(a, "sftpId"), &path = text(a, "path");
    return logged(
        id, "sftp_mkdir path:" + path, fmt::format("sftp_mkdir failed path:{} ", path),
        [&] { return unit(ctx.state.sftp->mkdir(id, path)); },
        [&](bool) -> CommandReply {
          LOG_INFO("[SFTP] [{}] sftp_mkdir ok path:{}", id, path);
          return Json(nullptr);
        });
  });
  d.bind("sftp_delete", [unit](CallContext& ctx, const Args& a) -> CommandReply {
    const auto &id = text(a, "sftpId"), &path = text(a, "path");
    return logged(
        id, "sftp_delete path:" + path, fmt::format("sftp_delete failed path:{} ", path),
        [&] { return unit(ctx.state.sftp->remove(id, path)); },
        [&](bool) -> CommandReply {
          LOG_INFO("[SFTP] [{}] sftp_delete ok path:{}", id, path);
          return Json(nullptr);
        });
  });
  d.bind("sftp_rename", [unit](CallContext& ctx, const Args& a) -> CommandReply {
    const auto &id = text(a, "sftpId"), &from = text(a, "oldPath"), &to = text(a, "newPath");
    return logged(
        id, fmt::format("sftp_rename old:{} new:{}", from, to), "sftp_rename failed ",
        [&] { return unit(ctx.state.sftp->rename(id, from, to)); },
        [&](bool) -> CommandReply {
          LOG_INFO("[SFTP] [{}] sftp_rename ok", id);
          return Json(nullptr);
        });
  });
  d.bind("sftp_home", [](CallContext& ctx, const Args& a) -> CommandReply {
    const auto& id = text(a, "sftpId");
    return logged(
        id, "sftp_home", "sftp_home failed ", [&] { return ctx.state.sftp->home(id); },
        [&](const std::string& path) -> CommandReply {
          LOG_INFO("[SFTP] [{}] sftp_home ok path:{}", id, path);
          return Json(path);
        });
  });
  d.bind("sftp_drives", [](CallContext& ctx, const Args& a) -> CommandReply {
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

void register_sftp_commands(Dispatcher& d) {
  register_connect_commands(d);
  register_transfer_commands(d);
  register_file_commands(d);
  register_port_forward_commands(d);
}

}  // namespace kt
