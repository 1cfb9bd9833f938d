// Shared set-up of the SSH client tests: a known-hosts store in a temporary per-user directory,
// the SSH service wired to it, and a terminal stream whose messages a RecordingSink keeps.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/known_hosts_service.hpp"
#include "app/services/ssh_service.hpp"
#include "app/services/terminal_flow.hpp"
#include "app/services/terminal_stream.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::testing {

struct SshEnv {
  TempDir user_dir{"kt-ssh-user"};
  std::filesystem::path store = user_dir / "known-hosts.json";
  std::shared_ptr<KnownHostsService> known_hosts =
      std::make_shared<KnownHostsService>([this]() -> std::optional<std::filesystem::path> { return store; });
  std::unique_ptr<SshService> ssh = [this] {
    auto s = std::make_unique<SshService>();
    s->with_known_hosts(known_hosts);
    return s;
  }();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<TerminalStream> stream = [] {
    auto s = std::make_shared<TerminalStream>();
    s->register_channel(ChannelRef{7, "main"});
    return s;
  }();
  std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();

  ~SshEnv() {
    ssh->disconnect_all();
    ssh.reset();
    SshConnection::wait_all_ended(std::chrono::seconds(5));
  }

  SshConnectParams key_params(const SshdFixture& sshd) const {
    SshConnectParams p;
    p.host = sshd.host();
    p.port = sshd.port();
    p.username = sshd.user();
    p.private_key_pem = sshd.client_key().private_pem;
    return p;
  }

  ShellTerminal terminal() { return ShellTerminal{TerminalSender{stream, sink.get()}, flow}; }

  // Stream messages of one session, in order.
  std::vector<nlohmann::json> messages(const std::string& session_id) const {
    std::vector<nlohmann::json> out;
    for (auto& m : sink->channel_messages(7)) {
      if (m.value("sessionId", "") == session_id) out.push_back(m);
    }
    return out;
  }
  // Concatenated "ssh_data" text of a session.
  std::string output(const std::string& session_id) const {
    std::string text;
    for (auto& m : messages(session_id)) {
      if (m["event"] == "ssh_data") text += m["data"].get<std::string>();
    }
    return text;
  }
  bool wait_output(const std::string& session_id, const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return sink->wait_for([&](const auto&) { return output(session_id).find(needle) != std::string::npos; }, timeout);
  }
  std::optional<std::string> disconnect_reason(const std::string& session_id) const {
    for (auto& m : messages(session_id)) {
      if (m["event"] == "ssh_disconnected") return m["reason"].get<std::string>();
    }
    return std::nullopt;
  }
  std::optional<std::string> wait_disconnected(const std::string& session_id,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    sink->wait_for([&](const auto&) { return disconnect_reason(session_id).has_value(); }, timeout);
    return disconnect_reason(session_id);
  }
};

}  // namespace kt::testing
