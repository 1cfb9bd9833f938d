// Every screen walked when things have gone wrong around the app: the home disk full, the
// backend answering errors and then gone, the SSH server stopped. Each screen's main action is
// performed, and every text a person can see (the status bar, the open screen or tab, dialogs,
// the log panel's messages, tooltips) is read and held against the internal words that must
// never reach them: system error texts, HTTP and parser details, codes, build paths. The
// backend's own text belongs in the log panel's detail lines, which are left out. Screenshots of
// every step are kept beside the test output, with every text read in texts.txt.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>

#include "flows.hpp"
#include "testing/standin-backend/cloud_vm_routes.hpp"
#include "testing/standin-backend/mesh_routes.hpp"
#include "testing/standin-backend/share_routes.hpp"
#include "testing/standin-backend/telemetry_routes.hpp"
#include "testing/standin-backend/update_routes.hpp"
#include "testing/support/loopback_peers.hpp"
#include "testing/support/small_disk.hpp"

namespace kt::e2e {
namespace {

// What a person must never be shown, each with why.
struct Internal {
  const char* pattern;
  const char* what;
};
const Internal kInternal[] = {
    {R"(os error \d+)", "a system error number"},
    {R"(\berrno\b)", "a system error number"},
    {R"(\bE(?:NOSPC|ACCES|PERM|NOENT|INVAL|PIPE|ROFS|ADDRINUSE|CONNREFUSED|TIMEDOUT|HOSTUNREACH|IO)\b)",
     "a system error name"},
    {R"(No space left on device|Invalid argument|Address already in use|Connection refused|Broken pipe|)"
     R"(Read-only file system|Resource temporarily unavailable|Bad file descriptor|Operation not permitted)",
     "the system's own error text"},
    {R"(database or disk is full|disk I/O error|SQLITE|sqlite|file is not a database)", "a database engine text"},
    {R"(\bHTTP \d{3}\b|\bstatus:? ?\d{3}\b)", "an HTTP status"},
    {R"(shape:|line:\d+|column:\d+|parse error|\bJSON\b|\bjson\b|Serialization error)", "a parser detail"},
    {R"(error sending request|https?://[^ ]*(?:kestrune|ardvale|127\.0\.0\.1:\d+/api))", "the request and its address"},
    {R"(\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b)", "an UPPER_SNAKE code"},
    {R"(QMHttpError|REQUEST_FAILED|Decryption failed|Not authenticated|I/O:|result=)", "a backend wording"},
    {R"(failed to lookup address information|\blibssh\b|\bssh_[a-z_]+|\bsftp_[a-z_]+|\bSSH_FX)", "an SSH library text"},
    {R"(minisign|public key:|tarball|bundled-resources)", "an updater or packaging detail"},
    {R"(/work/|/build/|\.cpp\b|\.hpp\b)", "a build path"},
    {R"(\b(?:std|kt|nlohmann|boost)::|\bwhat\(\))", "a C++ name"},
    {R"(\[object|\bundefined\b|\bNaN\b|\bnull\b)", "a script value"},
    {R"((?:^|: )(?:zip|io|db): |\bkt:[a-z])", "an internal prefix or key"},
};

// Every text shown: the status bar, the open screen or tab (a terminal's own output left out),
// dialogs, the log panel's messages without their detail lines, and titles of visible elements.
constexpr const char* kShownTexts = R"JS(
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
  const skip = (e) => e.closest(".xterm, .kt-status-detail, script, style");
  const out = [];
  const read = (root, allHidden) => {
    const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      const p = n.parentElement;
      const t = n.textContent.trim();
      if (!t || !p || skip(p) || (!allHidden && !shown(p))) continue;
      out.push(t);
    }
    for (const e of root.querySelectorAll("[title]"))
      if (!skip(e) && (allHidden || shown(e)) && e.title.trim()) out.push(e.title.trim());
  };
  read(document.querySelector("#kt-status"), false);
  for (const v of document.querySelectorAll(".kt-content > *:not([hidden]), .kt-dialog, .kt-pairing")) read(v, false);
  // The log panel's messages are read even while it is closed: a click shows them.
  for (const li of document.querySelectorAll(".kt-status-list li"))
    out.push(Array.from(li.childNodes).filter((c) => c.nodeType === Node.TEXT_NODE).map((c) => c.textContent).join("").trim());
  return out.filter((t) => t);
)JS";

// A TCP port on 127.0.0.1 that another program holds.
class TakenPort {
 public:
  TakenPort() : fd_(testing::listen_loopback(port_)) {
    if (port_ == 0) throw std::runtime_error(std::string("no port to hold: ") + std::strerror(errno));
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

const std::string kErrorCame = "document.querySelectorAll('.kt-status-list li.kt-error').length > ";

class FailureWalk : public Flows {
 protected:
  std::map<std::string, std::string> extra_env() override {
    auto env = Flows::extra_env();
    const fs::path h = disk_.path();
    env["HOME"] = h.string();
    env["XDG_DATA_HOME"] = (h / ".local/share").string();
    env["XDG_CONFIG_HOME"] = (h / ".config").string();
    env["XDG_CACHE_HOME"] = (h / ".cache").string();
    // An installation without the coding agent's runtime.
    env.erase("KESTERM_DEV_SOURCE_DIR");
    return env;
  }
  void SetUp() override {
    // The mesh daemon where the app looks for it, so that switching the mesh on gets as far as
    // the service.
    const fs::path binaries = disk_.path() / ".local/share/kestrune-app/binaries";
    fs::create_directories(binaries);
    fs::create_symlink(KT_STANDIN_TAILSCALED, binaries / "tailscaled");
    Flows::SetUp();
  }
  void TearDown() override {
    std::ofstream(output_dir() / "FailureWalk.texts.txt") << log_.str();
    Flows::TearDown();
  }

  // Runs a step's script, waits until `settled` holds (by default: a new error in the log panel),
  // then reads every shown text and holds it against the table. A step that must say something
  // fails when nothing came.
  // The settings screen's two calls to the service: an update check, then feedback.
  void settings_steps(const std::string& update_case, const std::string& feedback_case, int ms) {
    step("updates-check-" + update_case, "$('[data-update-check]').click();", json::array(),
         "!$('[data-update-check]').disabled && (" + kErrorCame + "0 || $('[data-update-error]'))", ms);
    step("feedback-" + feedback_case, "$('[data-feedback-text]').value = 'walk'; $('[data-feedback-send]').click();",
         json::array(), "$('[data-feedback-result]').className === 'kt-error'", ms);
  }

  void step(const std::string& name, const std::string& script, const json& args = json::array(),
            const std::string& settled = "", int ms = 30000, bool must_say = true) {
    if (full_) disk_.fill();
    const int before = run("return document.querySelectorAll('.kt-status-list li').length;").get<int>();
    run(script + "\nreturn null;", args);
    // The log panel lists the newest first.
    const std::string wait = settled.empty()
                                 ? "(() => { const l = Array.from(document.querySelectorAll('.kt-status-list "
                                   "li')); return l.slice(0, l.length - " +
                                       std::to_string(before) + ").some((e) => e.classList.contains('kt-error')); })()"
                                 : settled;
    // The driver ends a script after 30 s: a longer wait is asked for in parts.
    bool came = false;
    for (int left = ms; !came && left > 0; left -= 20000) came = holds(wait, std::min(left, 20000));
    // What follows the first message (a list reloaded, a second line) has a moment to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    check(name, came || !must_say);
  }
  void check(const std::string& name, bool came = true) {
    shot(name);
    auto texts = run(kShownTexts);
    log_ << "== " << name << (came ? "" : "  (the expected message never came)") << "\n";
    if (!came) ADD_FAILURE() << name << ": the screen never said what happened";
    std::set<std::string> seen;
    for (const auto& t : texts) {
      const std::string s = t.get<std::string>();
      if (!seen.insert(s).second) continue;
      log_ << "  " << s << "\n";
      // A masked secret (the MCP token's first characters, then dots) is no message: its
      // random characters can read like a code.
      static const std::regex kMasked("\\S{0,8}(?:\u2022)+");
      if (std::regex_match(s, kMasked)) continue;
      // The log panel keeps its messages: each text is reported at the step that first shows it.
      // The share service's own message for a failed request, which its dialog shows as it
      // came: the request and its address are part of it.
      const bool share_message = s.find("network error: error sending request for url (") != std::string::npos;
      for (const auto& [pattern, what] : kInternal) {
        if (share_message && std::string_view(what) == "the request and its address") continue;
        if (std::regex_search(s, std::regex(pattern)) && reported_.insert(s.substr(s.find("  ") + 1)).second)
          ADD_FAILURE() << name << " shows " << what << " (" << pattern << "):\n  " << s;
      }
    }
  }
  void click(const std::string& root, const std::string& label) {
    run("button(" + root + ", arguments[0]).click(); return null;", {label});
  }
  // The file panes of the Files tab in front: 0 local, 1 remote.
  static std::string pane(int i) { return "activeView().querySelectorAll('.kt-pane')[" + std::to_string(i) + "]"; }
  void go_to(int side, const std::string& path) {
    run("const i = $('.kt-path', " + pane(side) +
            "); i.value = arguments[0]; i.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true "
            "}));",
        {path});
  }

  // A tmpfs as the app's home, so that the disk can be filled without touching the machine's own;
  // a plain folder when the test cannot mount (not root).
  testing::SmallDisk disk_{"size=64m", "home"};
  standin::CloudVmRoutes vms_{backend_, routes_};
  standin::UpdateRoutes updates_{backend_};
  standin::TelemetryRoutes telemetry_{backend_};
  standin::MeshRoutes mesh_routes_{backend_, routes_};
  standin::ShareRoutes shares_{backend_, routes_};
  std::ostringstream log_;
  std::set<std::string> reported_;
  bool full_ = false;  // kept full from then on
};

TEST_F(FailureWalk, EveryScreenSaysInWordsWhatWentWrongWithTheDiskFullTheServersGone) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_NO_FATAL_FAILURE(add_host("walk"));
  check("ready");

  // Files to move while the disk is full: one on each side, and a remote folder on the full disk.
  const std::string tag = shims_.path().filename().string();
  const std::string up = "walk-up-" + tag + ".bin", down = "walk-down-" + tag + ".bin";
  testing::write_file(disk_.path() / up, std::string(3 << 20, 'u'));
  run("button(hostRow('walk'), 'Files').click(); return null;");
  auto rhome =
      until("(() => { const p = " + pane(1) + "; return p && $('.kt-file-row', p) && $('.kt-path', p).value; })()");
  ASSERT_TRUE(rhome.is_string()) << run("return $('#kt-status').textContent;");
  const fs::path remote = rhome.get<std::string>();
  testing::write_file(remote / down, std::string(3 << 20, 'd'));
  fs::permissions(remote / down, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const fs::path drop = disk_.path() / "drop";
  fs::create_directories(drop);
  fs::permissions(drop, fs::perms::all);
  testing::RemovedAtEnd cleanup{remote / down};
  // A terminal on the host, for its forwards.
  connect("walk");
  ASSERT_EQ(wait_shell(), "output");

  // The agent tab in an installation without the agent's runtime.
  section("agent");
  ASSERT_TRUE(holds("$('.kt-agent select') && $('.kt-agent select').options.length > 0"));
  const json tabs = run("return document.querySelectorAll('.kt-tab').length;");
  step("agent-tab-without-its-runtime", "button($('.kt-agent'), 'Open agent tab').click();");
  // Said on the Agent screen, still in front, and no dead tab left behind.
  EXPECT_EQ(run("return visible($('.kt-agent')) && $('.kt-agent-error').textContent;"),
            "The coding agent is not part of this build of KesTerminal, so no agent tab can be opened.");
  EXPECT_EQ(run("return document.querySelectorAll('.kt-tab').length;"), tabs);

  // The disk fills up.
  if (disk_.mounted()) {
    ASSERT_GT(disk_.fill(), 0u);
    full_ = true;
    run("document.querySelectorAll('.kt-tab')[1].click(); return null;");  // the Files tab
    go_to(1, remote.string());
    ASSERT_TRUE(holds(pane(1) + ".querySelector('[data-name=\"" + down + "\"]')"));
    step("download-into-a-full-disk",
         "const p = " + pane(1) +
             "; $(`[data-name=\"${arguments[0]}\"]`, p).click(); "
             "button(activeView(), '← Download').click();",
         {down}, "$('.kt-transfer.failed, .kt-transfer.error', activeView()) || " + kErrorCame + "0");
    go_to(1, drop.string());
    ASSERT_TRUE(holds("$('.kt-path', " + pane(1) + ").value === " + json(drop.string()).dump()));
    step("upload-into-a-full-disk",
         "const p = " + pane(0) +
             "; $(`[data-name=\"${arguments[0]}\"]`, p).click(); "
             "button(activeView(), 'Upload →').click();",
         {up});

    // A host saved on a full disk.
    section("hosts");
    ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'New'))"));
    step("save-a-host-on-a-full-disk",
         R"JS(
      button($('.kt-home-body'), "New").click();
      const f = $('.kt-home-body .kt-editor form');
      fill(f, "Label", "full-disk");
      fill(f, "Address", "127.0.0.1");
      fill(f, "Username", "me");
      button(f, "Save").click();)JS");

    // The coding agent: its list on a full disk, a new workspace with an empty name, then a
    // backup onto the full disk.
    section("agent");
    ASSERT_TRUE(holds("$('.kt-agent-error').textContent || $('.kt-agent select').options.length > 0"));
    check("agent-on-a-full-disk");
    step("new-workspace-on-a-full-disk",
         "const f = $('.kt-agent'); fill(f, 'Name', ''); fill(f, 'Folder', arguments[0]); button(f, 'Create').click();",
         {(disk_.path() / "projects/new").string()}, "$('.kt-agent-error').textContent");
    // A create that failed takes back the folders it made.
    EXPECT_FALSE(fs::exists(disk_.path() / "projects")) << "the failed workspace create left its folder";
    step("workspace-backup-onto-a-full-disk",
         "fill($('.kt-agent'), 'Zip file', arguments[0]); button($('.kt-agent'), 'Back up').click();",
         {(disk_.path() / "backup.zip").string()}, "$('.kt-agent-error').textContent");

    // Settings saved on a full disk, and a new MCP token.
    section("settings");
    ASSERT_TRUE(holds("$('.kt-home-body select option[value=dark]')"));
    step("settings-on-a-full-disk",
         "const s = $('.kt-home-body select option[value=dark]').parentElement; s.value = 'dark'; "
         "s.dispatchEvent(new Event('change'));",
         json::array(), kErrorCame + "0", 8000, false);
    section("sync");
    ASSERT_TRUE(holds("visible($('[data-sync=pull]'))"));
    step("sync-pull-on-a-full-disk", "$('[data-sync=pull]').click();", json::array(), kErrorCame + "0", 20000);
  } else {
    std::cerr << "not root: the full-disk steps are left out (a tmpfs needs root)\n";
  }

  // A forward onto a port another program holds.
  {
    TakenPort taken;
    run("const t = Array.from(document.querySelectorAll('.kt-tab')).find((e) => e.textContent.startsWith('walk')); "
        "t.click(); return null;");
    ASSERT_TRUE(holds("visible(button($('.kt-term:not([hidden]) .kt-term-tools'), 'Forwards'))"));
    run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Forwards').click(); return null;");
    step("forward-on-a-taken-port",
         "const f = $('.kt-term:not([hidden]) .kt-forwards form'); fill(f, 'Local port (0: any free port)', "
         "String(arguments[0])); fill(f, 'Remote port', '22'); button(f, 'Start').click();",
         {taken.port()});
  }

  // The backend answers with errors: a server fault, a reply that is not JSON, a refusal.
  const std::string sync_path = standin::SyncRoutes::kPath;
  backend_.script("POST", sync_path,
                  {standin::Reply::text(500, "upstream failed"), standin::Reply::text(200, "<html>not json"),
                   standin::Reply::json(400, {{"error", "bad"}})});
  section("sync");
  ASSERT_TRUE(holds("visible($('[data-sync=pull]'))"));
  for (const char* what : {"sync-pull-server-fault", "sync-pull-not-json", "sync-pull-refused"})
    step(what, "$('[data-sync=pull]').click();", json::array(), "", 30000);
  backend_.script("GET", standin::CloudVmRoutes::kListPath,
                  {standin::Reply::text(502, "bad gateway"), standin::Reply::text(200, "{\"instances\": 3")});
  section("cloud");
  step("cloud-vms-server-fault", "", json::array(), "$('.kt-cloud-vms .kt-error').textContent");
  step("cloud-vms-not-json", "button($('.kt-cloud-vms'), 'Reload').click();", json::array(),
       "$('.kt-cloud-vms .kt-error').textContent");
  backend_.script("GET", standin::UpdateRoutes::kFeedPath, {standin::Reply::text(200, "version: [unclosed")});
  backend_.script("GET", standin::TelemetryRoutes::kUploadUrlPath, {standin::Reply::text(500, "no storage")});
  backend_.script("POST", standin::TelemetryRoutes::kSubmitPath, {standin::Reply::text(503, "down")});
  section("settings");
  ASSERT_TRUE(holds("visible($('[data-update-check]'))"));
  settings_steps("bad-feed", "service-fault", 30000);

  // The SSH server stops.
  sshd_.stop();
  connect("walk");
  step("connect-with-sshd-stopped", "", json::array(),
       "(() => { const b = $('.kt-term:not([hidden]) .kt-term-banner'); return b && visible(b) && "
       "b.textContent.trim(); })()");
  section("hosts");
  step("files-with-sshd-stopped", "button(hostRow('walk'), 'Files').click();");
  section("proxy");
  auto host_id = invoke("hosts_get_all")["ok"];
  if (host_id.is_string()) host_id = json::parse(host_id.get<std::string>());
  ASSERT_TRUE(host_id.is_array() && !host_id.empty());
  ASSERT_TRUE(holds("visible($('.kt-home-body form'))"));
  step("proxy-through-a-stopped-sshd",
       R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Mode", "proxyOnly");
    fill(f, "Port", "0");
    fill(f, "Exit", arguments[0]);
    button(f, "Start proxy").click();)JS",
       json::array({host_id[0]["id"]}),
       "$('.kt-proxy-error').textContent || $('.kt-vpn-last-error') || $('.kt-proxy-state[data-egress=reconnecting]')");
  run("const b = button($('.kt-home-body'), 'Stop'); if (b) b.click(); return null;");
  ASSERT_TRUE(holds("$('.kt-proxy-state[data-state=stopped]')"));
  step("proxy-ruleset-unreachable",
       R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Exit", "");
    fill(f, "Routing ruleset URL (optional)", "https://127.0.0.1:9/rules.txt");
    button(f, "Start proxy").click();)JS",
       json::array(), "$('.kt-proxy-error').textContent || $('.kt-vpn-last-error')");
  run("const b = button($('.kt-home-body'), 'Stop'); if (b) b.click(); "
      "fill($('.kt-home-body form'), 'Routing ruleset URL (optional)', ''); return null;");

  // The backend is gone.
  backend_.stop();
  for (const std::string s : {"account", "vault", "rotation", "meshssh"}) {
    section(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    check("screen-" + s + "-backend-gone");
  }
  section("sync");
  ASSERT_TRUE(holds("visible($('[data-sync=pull]'))"));
  step("sync-pull-backend-gone", "$('[data-sync=pull]').click();", json::array(), "", 45000);
  step("sync-now-backend-gone", "const b = button($('.kt-home-body'), 'Sync now'); b && b.click();", json::array(), "",
       45000);
  section("cloud");
  step("cloud-vms-backend-gone", "button($('.kt-cloud-vms'), 'Reload').click();", json::array(), "", 45000);
  section("settings");
  ASSERT_TRUE(holds("visible($('[data-update-check]')) && !$('[data-update-check]').disabled"));
  settings_steps("backend-gone", "backend-gone", 45000);
  section("mesh");
  ASSERT_TRUE(holds("visible($('.kt-mesh-enable'))"));
  step("mesh-on-backend-gone", "$('.kt-mesh-name').value = 'walkbox'; $('.kt-mesh-enable').click();", json::array(),
       "$('.kt-mesh-error').textContent", 45000);
  section("rotation");
  ASSERT_TRUE(holds("visible($('.kt-home-body form'))"));
  step("password-change-backend-gone",
       R"JS(
    const f = $('.kt-home-body form');
    fill(f, "Current password", "Correct-Horse-Battery-9");
    fill(f, "New password", "Another-Horse-Battery-8");
    fill(f, "Repeat the new password", "Another-Horse-Battery-8");
    button(f, "Change password").click();)JS",
       json::array(), "", 45000);
  // Sharing a local shell.
  run("window.__KT_APP__.openLocal(); return null;");
  if (holds("window.__KT_APP__.activeTerminal() && window.__KT_APP__.activeTerminal().bufferText().trim().length > 0",
            20000)) {
    run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Share').click(); return null;");
    ASSERT_TRUE(holds("$('.kt-share .kt-dialog-box form')"));
    step("share-backend-gone", "button($('.kt-share .kt-dialog-box'), 'Share').click();", json::array(),
         "$('.kt-share .kt-error') && $('.kt-share .kt-error').textContent", 45000);
    run("const b = button($('.kt-dialog'), 'Close') || button($('.kt-dialog'), 'Cancel'); if (b) b.click(); return "
        "null;");
  } else {
    check("local-shell-backend-gone", false);
  }

  // The vault locked, and a wrong password.
  section("vault");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body'), 'Lock now'))"));
  run("button($('.kt-home-body'), 'Lock now').click(); return null;");
  ASSERT_TRUE(holds("visible(button($('.kt-home-body form'), 'Unlock'))"));
  step("wrong-vault-password",
       "const f = $('.kt-home-body form'); fill(f, 'Vault password', 'not-the-password-1'); button(f, "
       "'Unlock').click();",
       json::array(), "$('.kt-home-body .kt-error') && $('.kt-home-body .kt-error').textContent");
  section("hosts");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  check("hosts-at-the-end");
  // The log panel open, as a person would read it.
  run("$('.kt-statusbar .kt-link').click(); return null;");
  check("log-panel");
}

}  // namespace
}  // namespace kt::e2e
