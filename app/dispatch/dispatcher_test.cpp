/*
 * Drives the dispatcher with small made-up commands: a test adds specs and bodies to a new table,
 * sends JSON payloads through call_sync() or call(), and checks the reply, often as its exact
 * text. Bodies leave what they saw in captured locals, so a test can tell a refusal during
 * decoding from a body that ran. call_sync() returns only after the reply, which makes those
 * locals ready to read even when the body ran on an executor thread.
 */
#include "app/dispatch/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"
#include "testing/support/log_capture.hpp"

namespace kt {
namespace {

// The test framework builds a new fixture for each test, so several tests can add "vault_status"
// without meeting the duplicate-name error.
class DispatcherTest : public ::testing::Test {
 protected:
  AppState state;
  HeadlessShell shell;
  // Declared last because it keeps a reference to state and a pointer to shell: both must exist
  // before it and outlive it.
  Dispatcher d{state, shell};

  // A success gives "<ok>", so a comparison with an error text fails readably instead of calling
  // error() on a value. The failure must be a JSON string; an error object would make get() throw.
  std::string error_of(const CommandReply& r) { return r ? "<ok>" : r.error().get<std::string>(); }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  d.add({"hosts_get_all", ReplyMode::Task, {}},
        [](CallContext&, const Args&) -> CommandReply { return Json::array(); });
  EXPECT_TRUE(d.call_sync("hosts_get_all", Json::object()).has_value());
  // Near misses: another case, a trailing space, one character short, a name never added, and the
  // empty name. Folding, trimming or prefix matching in the lookup would let one through.
  for (const char* bad : {"Hosts_get_all", "hosts_get_all ", "hosts_get_al", "ssh_read", "", "x"}) {
    // An unknown name makes call() return false with the responder untouched; call_sync() turns
    // the same miss into the not-found text.
    EXPECT_FALSE(d.call(bad, Json::object(), [](CommandReply) { FAIL() << "replied"; })) << bad;
    EXPECT_EQ(error_of(d.call_sync(bad, Json::object())), fmt::format("Command {} not found", bad));
  }
}

TEST_F(DispatcherTest, ANameIsAddedOnceAndOnlyAddedNamesBind) {
  d.add({"vault_status", ReplyMode::Task, {}});
  // The second add uses the other mode so that the next line can tell which of the two specs
  // survived.
  EXPECT_THROW(d.add({"vault_status", ReplyMode::AtOnce, {}}), std::logic_error);
  EXPECT_EQ(d.find("vault_status")->mode, ReplyMode::Task);  // the first stays
  EXPECT_THROW(d.bind("vault_lock", [](CallContext&, const Args&) -> CommandReply { return Json(nullptr); }),
               std::logic_error);
  // The refused bind must not leave an entry behind, so the name is still unknown to call().
  EXPECT_FALSE(d.call("vault_lock", Json::object(), [](CommandReply) { FAIL() << "replied"; }));
}

TEST_F(DispatcherTest, RequiredKeysMissingOrNullAreRefusedBeforeTheBody) {
  int ran = 0;
  d.add({"vault_create", ReplyMode::Task, {{"password", ArgType::Text}, {"timeoutMinutes", ArgType::U32}}},
        [&](CallContext&, const Args&) -> CommandReply {
          ++ran;
          return Json(nullptr);
        });
  // Absent and null are told apart: an absent key gives the "missing required key" text, while
  // null for a required text is reported as a wrong type.
  EXPECT_EQ(error_of(d.call_sync("vault_create", {{"password", "pw"}})),
            "invalid args `timeoutMinutes` for command `vault_create`: command vault_create missing required key "
            "timeoutMinutes");
  EXPECT_EQ(error_of(d.call_sync("vault_create", {{"password", nullptr}, {"timeoutMinutes", 15}})),
            "invalid args `password` for command `vault_create`: invalid type: null, expected a string");
  // The first bad argument in declared order wins; later ones are not looked at.
  EXPECT_EQ(error_of(d.call_sync("vault_create", {{"timeoutMinutes", -1}})),
            "invalid args `password` for command `vault_create`: command vault_create missing required key password");
  // -1 is an integer outside the u32 range, hence "invalid value"; 1.5 below is not an integer at
  // all, hence "invalid type".
  EXPECT_EQ(error_of(d.call_sync("vault_create", {{"password", "pw"}, {"timeoutMinutes", -1}})),
            "invalid args `timeoutMinutes` for command `vault_create`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(d.call_sync("vault_create", {{"password", "pw"}, {"timeoutMinutes", 1.5}})),
            "invalid args `timeoutMinutes` for command `vault_create`: invalid type: floating point `1.5`, expected "
            "u32");
  // All five refusals above came before the body, so the counter has not moved.
  EXPECT_EQ(ran, 0);
  // Keys the spec does not name, here "extra", are ignored rather than refused.
  EXPECT_TRUE(d.call_sync("vault_create", {{"password", "pw"}, {"timeoutMinutes", 15}, {"extra", true}}));
  EXPECT_EQ(ran, 1);
}

TEST_F(DispatcherTest, OptionalAndRangedArguments) {
  std::optional<std::string> password;
  std::uint16_t port = 0;
  d.add({"ssh_connect",
         ReplyMode::Task,
         {{"sessionId", ArgType::Text},
          {"host", ArgType::Text},
          {"port", ArgType::U16},
          {"username", ArgType::Text},
          {"password", ArgType::Text, true},
          {"privateKey", ArgType::Text, true},
          {"passphrase", ArgType::Text, true}}},
        [&](CallContext&, const Args& a) -> CommandReply {
          // Optional arguments are read with opt(); get() on an absent one would throw
          // std::bad_any_cast, because nothing is stored.
          password = a.opt<std::string>("password");
          // The type must be exactly the one the decoder stored: any_cast does not convert, so
          // asking for a std::uint32_t here would throw.
          port = a.get<std::uint16_t>("port");
          return Json(nullptr);
        });
  Json base = {{"sessionId", "s"}, {"host", "h"}, {"port", 22}, {"username", "u"}};
  EXPECT_TRUE(d.call_sync("ssh_connect", base));
  EXPECT_FALSE(password);
  Json with_null = base;
  // For an optional argument an explicit null counts as absent, so the body again sees no
  // password.
  with_null["password"] = nullptr;
  EXPECT_TRUE(d.call_sync("ssh_connect", with_null));
  EXPECT_FALSE(password);
  Json bad_port = base;
  // 70000 is above 65535 and must be refused, not wrapped to 4464.
  bad_port["port"] = 70000;
  EXPECT_EQ(error_of(d.call_sync("ssh_connect", bad_port)),
            "invalid args `port` for command `ssh_connect`: invalid value: integer `70000`, expected u16");
  Json no_port = base;
  no_port.erase("port");
  EXPECT_FALSE(d.call_sync("ssh_connect", no_port));

  d.add({"tmux_kill_remote_session",
         ReplyMode::Task,
         {{"tmuxName", ArgType::Text}, {"localKill", ArgType::Bool, true}, {"port", ArgType::U16, true}}},
        [](CallContext&, const Args& a) -> CommandReply { return Json(a.opt<std::uint16_t>("port").has_value()); });
  // The body replies with whether it saw a port, so false shows that null, and below it a missing
  // key, both arrive as no value.
  EXPECT_EQ(*d.call_sync("tmux_kill_remote_session", {{"tmuxName", "t"}, {"port", nullptr}}), Json(false));
  EXPECT_EQ(*d.call_sync("tmux_kill_remote_session", {{"tmuxName", "t"}}), Json(false));
}

TEST_F(DispatcherTest, BytesArrivesAsArrayOfOctets) {
  std::vector<std::uint8_t> got;
  d.add({"pty_write", ReplyMode::Task, {{"sessionId", ArgType::Text}, {"data", ArgType::Bytes}}},
        [&](CallContext&, const Args& a) -> CommandReply {
          got = a.get<std::vector<std::uint8_t>>("data");
          return Json(nullptr);
        });
  EXPECT_TRUE(d.call_sync("pty_write", {{"sessionId", "s"}, {"data", {104, 105}}}));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{'h', 'i'}));
  // Both ends of the octet range; the zero is ordinary data and does not cut the vector short.
  EXPECT_TRUE(d.call_sync("pty_write", {{"sessionId", "s"}, {"data", {0, 255}}}));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x00, 0xFF}));
  // One past the range: the error names the element type u8, not the whole array.
  EXPECT_EQ(error_of(d.call_sync("pty_write", {{"sessionId", "s"}, {"data", {256}}})),
            "invalid args `data` for command `pty_write`: invalid value: integer `256`, expected u8");
  // Text is not taken as bytes, even where its characters would fit.
  EXPECT_EQ(error_of(d.call_sync("pty_write", {{"sessionId", "s"}, {"data", "hi"}})),
            "invalid args `data` for command `pty_write`: invalid type: string \"hi\", expected a sequence");
}

TEST_F(DispatcherTest, AtOnceRepliesBeforeReturningTasksRunElsewhere) {
  const auto caller = std::this_thread::get_id();
  std::thread::id body_thread;
  d.add({"fonts_list_monospace", ReplyMode::AtOnce, {}}, [&](CallContext&, const Args&) -> CommandReply {
    body_thread = std::this_thread::get_id();
    return Json::array();
  });
  bool replied = false;
  EXPECT_TRUE(d.call("fonts_list_monospace", Json::object(), [&](CommandReply) { replied = true; }));
  // Nothing waits here, so a reply still on its way would leave this false.
  EXPECT_TRUE(replied);
  EXPECT_EQ(body_thread, caller);

  d.add({"vault_status", ReplyMode::Task, {}}, [&](CallContext&, const Args&) -> CommandReply {
    body_thread = std::this_thread::get_id();
    return Json("locked");
  });
  EXPECT_EQ(*d.call_sync("vault_status", Json::object()), Json("locked"));
  // The caller was blocked in call_sync() while the body ran, and the ids still differ: the task
  // had a thread of its own.
  EXPECT_NE(body_thread, caller);
}

TEST_F(DispatcherTest, RecordsChannelsAndUnboundCommands) {
  // The decoder's result type is what the body must ask for: this one reduces the object to its
  // id, so the body reads a std::string rather than Json. TRY hands a failure straight back to the
  // dispatcher.
  d.register_record("Host", [](const Json& v) -> Result<std::any> {
    auto r = TRY(json::Record::open(v, "Host", {"id"}));
    return std::any(TRY(r.get<std::string>("id")));
  });
  d.add({"hosts_create", ReplyMode::Task, {{"host", ArgType::Record, false, "Host"}}},
        [](CallContext&, const Args& a) -> CommandReply { return Json(a.get<std::string>("host")); });
  EXPECT_EQ(*d.call_sync("hosts_create", {{"host", {{"id", "h1"}}}}), Json("h1"));
  // The decoder's own text follows the dispatcher's usual prefix, so a record error still names
  // the argument and the command.
  EXPECT_EQ(error_of(d.call_sync("hosts_create", {{"host", {{"label", "x"}}}})),
            "invalid args `host` for command `hosts_create`: missing field `id`");

  d.add({"terminal_stream_register", ReplyMode::AtOnce, {{"channel", ArgType::Channel}}},
        [](CallContext& c, const Args& a) -> CommandReply {
          auto ch = a.get<ChannelRef>("channel");
          // No element is a key/value pair, so the list becomes an array: channel 7 on window
          // "main" replies [7,"main"].
          return Json({ch.id, c.window});
        });
  // A channel travels as text, a fixed prefix and a number; with "x" in place of the number, as
  // below, it is refused.
  EXPECT_EQ(*d.call_sync("terminal_stream_register", {{"channel", "__CHANNEL__:7"}}, "main"), Json({7, "main"}));
  EXPECT_FALSE(d.call_sync("terminal_stream_register", {{"channel", "__CHANNEL__:x"}}));

  // Added without a body, the name is known but answers with a failure, unlike a name that was
  // never added.
  d.add({"vpn_status", ReplyMode::Task, {}});
  EXPECT_EQ(error_of(d.call_sync("vpn_status", Json::object())), "command vpn_status is not available in this build");
}

// A task whose body or reply throws still replies once, with the error text, and the process
// lives on (an exception out of an executor task used to end it).
TEST_F(DispatcherTest, ThrowsInATaskFailTheCallWithItsText) {
  testing::LogCapture log;
  // An int has no what() to report, so the reply and the log both say "unknown exception".
  d.add({"vault_status", ReplyMode::Task, {}}, [](CallContext&, const Args&) -> CommandReply { throw 42; });
  EXPECT_EQ(error_of(d.call_sync("vault_status", Json::object())), "internal error in vault_status: unknown exception");
  // The task runs on another thread, so the log line is waited for rather than read at once.
  EXPECT_TRUE(log.wait_for("[Dispatch] command:vault_status task failed:unknown exception"));

  // The reply carries outside bytes that are not UTF-8 and the responder serialises strictly,
  // as a bridge writing the reply would: the second reply is the serialiser's text.
  d.add({"clipboard_read_text", ReplyMode::Task, {}},
        [](CallContext&, const Args&) -> CommandReply { return Json("pasted \xff\xfe"); });
  std::promise<std::string> done;
  // dump() throws on bytes that are not UTF-8, so the first run of the responder leaves the
  // promise unset. The run with the failure text then sets it, once; a second set_value would
  // throw.
  ASSERT_TRUE(d.call("clipboard_read_text", Json::object(), [&](CommandReply r) {
    done.set_value(r ? r->dump() : r.error().dump());  // the first reply throws before set_value
  }));
  // Taking the future after the call is fine: a value already set stays in the shared state.
  auto reply = done.get_future();
  // The wait is bounded so that a lost reply fails the test instead of hanging it.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "no reply";
  const std::string got = reply.get();
  // The leading quote is there because dump() writes the error as a JSON string; only the start is
  // compared, as the rest is the library's detail.
  EXPECT_TRUE(
      got.starts_with("\"internal error in clipboard_read_text: [json.exception.type_error.316] invalid UTF-8 byte"))
      << got;
}

}  // namespace
}  // namespace kt
