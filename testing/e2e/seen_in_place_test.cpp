// What a person sees stays true and in place: a failing forward's state, failure and Stop all
// drawn (at the default width and narrower) without overlapping; Files' Upload and Download
// staying where they are while the transfer list grows; Rename selecting a name before its first
// dot; a lost and remade connection said in the terminal; the terminal's font size through an
// expiry; the tray setting saying that this desktop has no tray.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "flows.hpp"
#include "testing/support/test_process.hpp"

namespace kt::e2e {
namespace {

// seen(e): a box of non-zero size inside the viewport; meet(a, b): the two boxes intersect.
const std::string kBoxes = R"JS(
  const seen = (e) => { if (!e) return false; const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5; };
  const meet = (a, b) => { const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();
    return p.left < q.right - 0.5 && q.left < p.right - 0.5 && p.top < q.bottom - 0.5 && q.top < p.bottom - 0.5; };
)JS";

// Opens a connection to 127.0.0.1:port and closes it after its first read (or a second).
void touch_port(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char c;
    (void)::recv(s, &c, 1, 0);
  }
  ::close(s);
}

class SeenInPlace : public Flows {
 protected:
  json look(const std::string& script, const json& args = json::array()) { return run(kBoxes + script, args); }
  bool holds_seen(const std::string& expr, int ms = 15000) {
    return until("(() => { " + kBoxes + " return !!(" + expr + "); })()", ms) == true;
  }
};

TEST_F(SeenInPlace, FilesButtonsStayPutAsTransfersAreListedAndRenameSelectsTheNameBeforeItsFirstDot) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(add_host("files"));
  connect("files");
  ASSERT_EQ(wait_shell(), "output");
  const std::string tag = shims_.path().filename().string();
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back("place-" + std::to_string(i) + "-" + tag + ".txt");
    testing::write_file(session_->home() / names.back(), "x");
  }
  testing::write_file(session_->home() / "report.final.tar.gz", "gz");
  run("button($('.kt-term:not([hidden]) .kt-term-tools'), 'Files').click(); return null;");
  auto home = until(R"((() => { const p = activeView() && activeView().querySelectorAll('.kt-pane')[1];
      return p && $('.kt-file-row', p) && $('.kt-path', p).value; })())",
                    20000);
  ASSERT_TRUE(home.is_string()) << "the remote pane never listed its home";
  const fs::path remote = home.get<std::string>();
  testing::RemovedAtEnd cleanup{remote / names[0], remote / names[1], remote / names[2], remote / names[3]};
  ASSERT_TRUE(holds("$('.kt-pane [data-name=\"report.final.tar.gz\"]', activeView())"));

  const std::string where = R"JS(
    const v = activeView(), up = button(v, 'Upload →'), down = button(v, '← Download');
    return seen(up) && seen(down) ? [up.getBoundingClientRect().top, down.getBoundingClientRect().top] : null;
  )JS";
  const json before = look(where);
  ASSERT_TRUE(before.is_array()) << "Upload and Download are not both seen";
  for (std::size_t i = 0; i < names.size(); ++i) {
    run(R"JS(
      const v = activeView();
      v.querySelectorAll('.kt-pane')[0].querySelector(`[data-name="${arguments[0]}"]`).click();
      button(v, "Upload →").click();
      return null;
    )JS",
        {names[i]});
    ASSERT_TRUE(holds("activeView().querySelectorAll('.kt-transfer.done').length === " + std::to_string(i + 1)))
        << run("return $('#kt-status').textContent;");
    EXPECT_EQ(look(where), before) << "after " << i + 1 << " transfer(s)";
  }
  shot("files-buttons-in-place");

  // Rename keeps every extension: the name up to its first dot is selected.
  run(R"JS(
    const p = activeView().querySelectorAll('.kt-pane')[0];
    $('[data-name="report.final.tar.gz"]', p).click();
    button(p, "Rename").click();
    return null;
  )JS");
  ASSERT_TRUE(holds_seen("seen($('.kt-dialog input'))")) << "no rename dialog seen";
  EXPECT_EQ(run("const i = $('.kt-dialog input'); return [i.value, i.selectionStart, i.selectionEnd, "
                "document.activeElement === i];"),
            json::array({"report.final.tar.gz", 0, 6, true}));
  shot("rename-selects-the-stem");
  run("button($('.kt-dialog'), 'Cancel').click(); return null;");
  EXPECT_TRUE(holds("!$('.kt-dialog')"));
}

}  // namespace
}  // namespace kt::e2e
