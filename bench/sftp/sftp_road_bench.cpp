// SFTP transfers as the window runs them, beside `sftp -b` on the same loopback sshd and cipher.
// Ours goes through the command road: each command into the dispatcher as the page's invoke
// makes it, its reply handed to a main loop of the bench's own as the shell hands it to the
// page's thread, and the progress events queued and flushed in batches there as the page bridge
// does, each batch read as the page reads it; a transfer is done once its reply and its last
// event (all bytes) have reached the page. Two roads: a connection of the transfer's own
// (`sftp_connect_with_host`, as the Files screen's own host), and a channel on a terminal's live
// connection (`sftp_connect_if_needed`, a terminal's Files tab); each includes its connect and
// disconnect, as each `sftp` run includes its connection. The service called directly (as
// sftp_bench does) runs beside them, so the road's own cost shows.
// Rounds turn about, a different side first each round; ratios are the medians of the rounds'
// ratios of throughputs ours/sftp (above 1 is faster), with their spread.
// Usage: sftp_road_bench [file MiB=128] [rounds=5] [download|upload, both when not named]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/env/app_paths.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/sftp/sftp_service.hpp"
#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "bench/sftp/openssh_side.hpp"
#include "kt/json_writer.hpp"
#include "testing/support/sshd_fixture.hpp"
#include "testing/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The page's side: one thread standing for the GTK main loop and the page on it. Events are
// queued from any thread into batches of text and one flush is scheduled per burst, as the
// bridge queues them; the flush reads each batch as the page does and hands the progress
// events to the transfer that waits for them. Replies come in on the same thread.
class Page final : public kt::EventSink {
 public:
  Page() : loop_([this] { run(); }) {}
  ~Page() override {
    post({});
    loop_.join();
  }

  void post(std::function<void()> fn) {
    std::lock_guard lk(loop_mu_);
    tasks_.push_back(std::move(fn));
    loop_cv_.notify_one();
  }

  void emit(std::string_view event, const nlohmann::json& payload) override { emit_text(event, payload.dump()); }
  void emit_to(std::string_view, std::string_view event, const nlohmann::json& payload) override {
    emit(event, payload);
  }
  bool send_channel(const kt::ChannelRef&, const nlohmann::json&) override { return false; }
  void emit_text(std::string_view event, std::string payload) override {
    bool schedule = false;
    {
      std::lock_guard lk(push_mu_);
      if (batch_.empty()) batch_.push_back('[');
      else batch_.push_back(',');
      kt::json::append_quoted(batch_, event);
      batch_.push_back(',');
      batch_ += payload;
      if (!flush_scheduled_) flush_scheduled_ = schedule = true;
    }
    if (schedule) post([this] { flush(); });
  }

  // What the page has heard of one transfer.
  struct Heard {
    std::uint64_t transferred = 0;
    std::size_t events = 0;
    bool replied = false;
    std::string reply;
  };
  void expect(const std::string& task) {
    std::lock_guard lk(heard_mu_);
    heard_[task] = {};
  }
  void replied(const std::string& task, std::string reply) {
    std::lock_guard lk(heard_mu_);
    auto& h = heard_[task];
    h.replied = true;
    h.reply = std::move(reply);
    heard_cv_.notify_all();
  }
  // Waits for the reply and, when it is a success, for an event with all `bytes`.
  Heard wait(const std::string& task, std::uint64_t bytes) {
    std::unique_lock lk(heard_mu_);
    heard_cv_.wait(lk, [&] {
      const auto& h = heard_[task];
      return h.replied && (h.reply != R"({"ok":true,"value":null})" || h.transferred >= bytes);
    });
    return heard_[task];
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(loop_mu_);
        loop_cv_.wait(lk, [&] { return !tasks_.empty(); });
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  void flush() {
    std::string text;
    {
      std::lock_guard lk(push_mu_);
      text.swap(batch_);
      flush_scheduled_ = false;
    }
    if (text.empty()) return;
    text.push_back(']');
    auto batch = nlohmann::json::parse(text);
    std::lock_guard lk(heard_mu_);
    for (std::size_t i = 0; i + 1 < batch.size(); i += 2) {
      if (batch[i] != kt::sftp_text::kProgressEvent) continue;
      const auto& p = batch[i + 1];
      auto it = heard_.find(p["taskId"].get<std::string>());
      if (it == heard_.end()) continue;
      it->second.transferred = p["transferred"].get<std::uint64_t>();
      ++it->second.events;
    }
    heard_cv_.notify_all();
  }

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  std::mutex push_mu_;
  std::string batch_;
  bool flush_scheduled_ = false;
  std::mutex heard_mu_;
  std::condition_variable heard_cv_;
  std::map<std::string, Heard> heard_;
  std::thread loop_;
};

class PageShell final : public kt::ShellApi {
 public:
  explicit PageShell(Page& page) : page_(page) {}
  kt::EventSink& events() override { return page_; }
  void post(std::function<void()> fn) override { page_.post(std::move(fn)); }
  bool has_main_window() const override { return true; }
  std::filesystem::path app_data_dir() const override { return {}; }
  kt::Status open_url(const std::string&) override { return kt::ok(); }
  void request_exit(int) override {}

 private:
  Page& page_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t file_mib = argc > 1 ? std::stoul(argv[1]) : 128;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  // Files in memory, as in sftp_bench: a shared disk's write-back would set every pace.
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  std::printf("files under %s, %zu MiB, %d rounds\n", fs::temp_directory_path().c_str(), file_mib, rounds);

  kt::testing::SshdFixture sshd;
  kt::testing::TempDir dir("kt-sftp-road");
  ::chmod(dir.path().c_str(), 0777);
  auto store = dir / "known-hosts.json";
  Page page;
  PageShell shell(page);
  kt::AppState state;
  state.paths = std::make_shared<kt::AppPaths>(dir.path() / "data");
  state.auth = kt::AuthService::create(dir / "session.json");
  (void)state.auth->set_session("bench");
  state.known_hosts = std::make_shared<kt::KnownHostsService>([&]() -> std::optional<fs::path> { return store; });
  state.ssh = std::make_shared<kt::SshService>();
  state.ssh->with_known_hosts(state.known_hosts);
  state.sftp = std::make_shared<kt::SftpService>();
  state.sftp->with_known_hosts(state.known_hosts);
  kt::Dispatcher d{state, shell};
  kt::register_sftp_commands(d);

  // The page's invoke: the command in, its reply written as the page receives it and handed to
  // the page's thread.
  auto invoke = [&](const char* cmd, nlohmann::json args) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto f = done->get_future();
    d.call(cmd, std::move(args), [&page, done](kt::CommandReply r) {
      auto text = std::make_shared<std::string>(kt::page_reply_text(std::move(r)));
      page.post([done, text] { done->set_value(*text); });
    });
    return f.get();
  };
  const nlohmann::json host = {{"sftpId", "own"},
                               {"host", sshd.host()},
                               {"port", sshd.port()},
                               {"username", sshd.user()},
                               {"privateKeyPem", sshd.client_key().private_pem}};
  kt::SshConnectParams params;
  params.host = sshd.host();
  params.port = sshd.port();
  params.username = sshd.user();
  params.private_key_pem = sshd.client_key().private_pem;

  // A terminal with its live connection, for the tab that works over it.
  auto stream = std::make_shared<kt::TerminalStream>();
  if (!state.ssh->connect("term", params) ||
      !state.ssh->open_shell_notify("term", 80, 24, kt::ShellTerminal{kt::TerminalSender{stream, nullptr}, nullptr})) {
    std::fprintf(stderr, "terminal session failed\n");
    return 1;
  }

  int task_no = 0;
  // One transfer through the road: connect, the transfer waited for through its events, then
  // the disconnect.
  std::map<std::string, std::vector<double>> connect_secs;  // by connect command
  auto through_road = [&](const char* connect_cmd, nlohmann::json connect_args, const std::string& id,
                          const char* transfer_cmd, const fs::path& from, const fs::path& to, bool down) {
    const auto t = std::chrono::steady_clock::now();
    auto r = invoke(connect_cmd, connect_args);
    connect_secs[connect_cmd].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    if (r.find(R"("ok":true)") == std::string::npos) {
      std::printf("WARNING: %s: %s\n", connect_cmd, r.c_str());
      return false;
    }
    const std::string task = "task-" + std::to_string(++task_no);
    page.expect(task);
    nlohmann::json args = {{"taskId", task}, {"sftpId", id}};
    args[down ? "remotePath" : "localPath"] = from.string();
    args[down ? "localPath" : "remotePath"] = to.string();
    std::thread([&, args] { page.replied(task, invoke(transfer_cmd, args)); }).detach();
    auto heard = page.wait(task, fs::file_size(from));
    invoke("sftp_disconnect", {{"sftpId", id}});
    if (heard.reply != R"({"ok":true,"value":null})") std::printf("WARNING: %s: %s\n", transfer_cmd, heard.reply.c_str());
    return heard.reply == R"({"ok":true,"value":null})";
  };

  kt::bench::OpensshSide openssh(sshd);
  kt::NullSink nowhere;
  auto src = dir / "src.bin";
  kt::bench::make_file(src, file_mib);
  ::chmod(src.c_str(), 0644);
  std::printf("loopback sshd, cipher chacha20-poly1305@openssh.com on both sides\n");
  for (bool down : {true, false}) {
    if (!only.empty() && only != (down ? "download" : "upload")) continue;
    const char* cmd = down ? "sftp_download" : "sftp_upload";
    std::vector<kt::bench::Contender> cs = {
        {"sftp",
         [&](const fs::path& out) {
           return kt::bench::run_quiet(openssh.sftp_argv(sshd.port()),
                                       (down ? "get " : "put ") + src.string() + " " + out.string() + "\n") == 0;
         }},
        {"own connection",
         [&](const fs::path& out) {
           return through_road("sftp_connect_with_host", host, "own", cmd, src, out, down);
         }},
        {"terminal's connection",
         [&](const fs::path& out) {
           return through_road("sftp_connect_if_needed", {{"sshSessionId", "term"}}, "term", cmd, src, out, down);
         }},
        {"service alone",
         [&](const fs::path& out) {
           if (!state.sftp->connect_with_params("alone", params)) return false;
           const std::string task = "alone-" + std::to_string(++task_no);
           auto r = down ? state.sftp->download(nowhere, task, "alone", src.string(), out.string())
                         : state.sftp->upload(nowhere, task, "alone", src.string(), out.string());
           state.sftp->disconnect("alone");
           return static_cast<bool>(r);
         }},
    };
    kt::bench::compare_rounds(std::to_string(file_mib) + (down ? " MiB download" : " MiB upload"), src, dir.path(), cs,
                              rounds);
  }
  for (const auto& [cmd, secs] : connect_secs)
    std::printf("%s took %.0f ms (median) of each run on its road\n", cmd.c_str(), 1000 * kt::bench::median(secs));
  fs::remove(src);
  state.sftp->disconnect_all();
  state.ssh->disconnect_all();
  kt::SshConnection::wait_all_ended(std::chrono::seconds(5));
  return 0;
}
