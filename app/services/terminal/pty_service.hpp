// PtyService: local programs (usually the user's login shell) in pseudo-terminals, one
// PtySession per terminal tab, keyed by the page's session id. Each session has an output
// thread (batches to "pty_data", then one "pty_exit"), maybe a "pty-pump" thread, a startup
// timer or bootstrap thread, and a reaper thread once killed. All methods are thread-safe and
// block only briefly; none waits for a child to exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/terminal/pty_service_io.hpp"
#include "app/services/terminal/terminal_flow.hpp"
#include "app/services/terminal/terminal_stream.hpp"
#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"
#include "kt_version.hpp"

namespace kt {

inline constexpr std::string_view kPtyDefaultShell = "/bin/zsh";
inline constexpr std::string_view kPtyTermProgram = "KesTerminal";

struct PtySpawnRequest {
  std::string session_id{};
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> shell{};
  std::optional<std::string> cwd{};
  std::optional<std::map<std::string, std::string>> extra_env{};
  std::optional<std::string> startup_command{};
  std::optional<std::string> bootstrap_script{};
  std::optional<std::string> bootstrap_record_id{};
  std::optional<std::string> bootstrap_record_host_id{};
  std::optional<std::vector<std::string>> args{};
};

// Where a session's threads send their messages and register their flow gate.
struct TerminalIo {
  TerminalSender out;
  std::shared_ptr<TerminalFlow> flow;
};

// The agent launcher's placeholder resolution for a bootstrap script: the script to run and an
// optional note to show. The default leaves the script as it is.
struct ResolvedScript {
  std::string script;
  std::optional<std::string> note;
  std::vector<std::string> redact;  // secrets spliced in; never shown in logged output
};
using BootstrapResolver = std::function<ResolvedScript(const std::string& session_id, const std::string& script,
                                                       const std::optional<std::string>& record_id,
                                                       const std::optional<std::string>& record_host_id)>;

struct PtyServiceOptions {
  std::shared_ptr<Clock> clock;  // startup delay and bootstrap deadline; the system clock when null
  std::chrono::milliseconds pause_limit = kFlowPauseLimit;
  std::chrono::milliseconds startup_delay{1500};
  std::chrono::seconds bootstrap_timeout{240};
  std::chrono::milliseconds bootstrap_poll{200};
  BootstrapResolver resolver;
  std::string app_version{kt::build::kVersion};
  bool force_pump = false;  // read through the "pty-pump" thread even when a descriptor can be duplicated
};

// Known shells start as login shells and never get the caller's arguments.
bool is_known_shell(const std::optional<std::string>& shell);
// The LANG the child gets: the app's own when it names a UTF locale, else "en_US.UTF-8".
std::string pty_locale(const char* app_lang);
// The target of /proc/{pid}/cwd when readable and valid UTF-8.
std::optional<std::string> resolve_cwd(std::uint32_t pid);

class PtyService {
 public:
  explicit PtyService(PtyServiceOptions options = {});
  ~PtyService();
  PtyService(const PtyService&) = delete;
  PtyService& operator=(const PtyService&) = delete;

  Status spawn(const TerminalIo& io, PtySpawnRequest request);
  Status write(const std::string& session_id, std::string_view data);
  Status resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
  Status kill(const std::string& session_id);
  std::size_t kill_all();

  std::optional<std::uint32_t> get_child_pid(const std::string& session_id) const;
  std::size_t live_session_count() const;
  std::optional<std::size_t> try_live_session_count() const;
  // Waits until no output thread runs (for orderly teardown in tests and tools).
  bool wait_readers_done(std::chrono::milliseconds limit) const;

  struct Session;
  struct ReaderCount;
  struct Reader;

 private:
  void terminate(std::shared_ptr<Session> session, const std::string& session_id);

  PtyServiceOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
  // Output threads still running, by session id; a newer spawn under the same id silences the
  // older one (in the step that stores its session, under mu_) so its late "pty_exit" cannot
  // close the new tab.
  std::shared_ptr<ReaderCount> running_;
  std::shared_ptr<std::mutex> readers_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::shared_ptr<Reader>, std::less<>>> readers_ =
      std::make_shared<std::map<std::string, std::shared_ptr<Reader>, std::less<>>>();
};

}  // namespace kt
