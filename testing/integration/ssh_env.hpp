// Shared set-up of the SSH client tests: a known-hosts store in a temporary per-user directory,
// the SSH service wired to it, and a terminal stream whose messages a RecordingSink keeps.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "testing/support/recording_sink.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt::testing {

// Builds the client side of an SSH test: the service under test with its host-key store, and a
// terminal whose traffic can be read back. Session events reach the sink through the stream, and
// the static functions filter those records by session id. Both the snapshot readers and the
// waiting calls go through these filters, so they judge the records alike. Members initialise in
// declaration order, which matters because the store path needs the directory and the SSH service
// needs the known-hosts service.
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
    // Channel 7 is the number messages_in filters on, so the two must change together.
    s->register_channel(ChannelRef{7, "main"});
    return s;
  }();
  std::shared_ptr<TerminalFlow> flow = std::make_shared<TerminalFlow>();

  // Sessions are dropped and the service released first, then up to 5s are given for connections
  // to end while the sink, stream and directory still exist.
  ~SshEnv() {
    ssh->disconnect_all();
    ssh.reset();
    SshConnection::wait_all_ended(std::chrono::seconds(5));
  }

  // Returns a fresh value, so a test can change the port or key without affecting other
  // connections.
  SshConnectParams key_params(const SshdFixture& sshd) const {
    SshConnectParams p;
    p.host = sshd.host();
    p.port = sshd.port();
    p.username = sshd.user();
    p.private_key_pem = sshd.client_key().private_pem;
    return p;
  }

  ShellTerminal terminal() { return ShellTerminal{TerminalSender{stream, sink}, flow}; }

  // Stream messages of one session, in order (from the sink's records).
  static std::vector<nlohmann::json> messages_in(const std::vector<Recorded>& all, const std::string& session_id) {
    std::vector<nlohmann::json> out;
    for (const auto& r : all) {
      if (r.via == Recorded::Via::Channel && r.channel == 7 && r.payload.value("sessionId", "") == session_id) {
        out.push_back(r.payload);
      }
    }
    return out;
  }
  static std::string output_in(const std::vector<Recorded>& all, const std::string& session_id) {
    std::string text;
    // Joining the chunks first lets a search find text that was split over two messages.
    for (auto& m : messages_in(all, session_id)) {
      if (m["event"] == "ssh_data") text += m["data"].get<std::string>();
    }
    return text;
  }
  static std::optional<std::string> reason_in(const std::vector<Recorded>& all, const std::string& session_id) {
    for (auto& m : messages_in(all, session_id)) {
      if (m["event"] == "ssh_disconnected") return m["reason"].get<std::string>();
    }
    return std::nullopt;
  }
  std::vector<nlohmann::json> messages(const std::string& session_id) const {
    return messages_in(sink->all(), session_id);
  }
  std::string output(const std::string& session_id) const { return output_in(sink->all(), session_id); }
  bool wait_output(const std::string& session_id, const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // The search covers all output since the session began, so text printed earlier satisfies it
    // at once.
    return sink->wait_for([&](const auto& all) { return output_in(all, session_id).find(needle) != std::string::npos; },
                          timeout);
  }
  std::optional<std::string> disconnect_reason(const std::string& session_id) const {
    return reason_in(sink->all(), session_id);
  }
  std::optional<std::string> wait_disconnected(const std::string& session_id,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // The wait's own result is dropped: after a timeout the read below finds no event and returns
    // nullopt.
    sink->wait_for([&](const auto& all) { return reason_in(all, session_id).has_value(); }, timeout);
    return disconnect_reason(session_id);
  }
};

}  // namespace kt::testing
