// SSH parameters read from command arguments: which key holds what, and the defaults.
#include "app/commands/ssh_args.hpp"

#include <gtest/gtest.h>

namespace kt {
namespace {

// Both key arguments are set at once with different text, so a lookup that ignored key_name would
// show up in one of the two comparisons.
TEST(SshArgs, ReadsEveryMemberAndTheNamedKeyArgument) {
  Args a;
  a.set("host", std::string("h.example"));
  a.set("port", std::uint16_t{2222});
  a.set("username", std::string("ann"));
  a.set("password", std::string("pw"));
  a.set("privateKey", std::string("terminal key"));
  a.set("privateKeyPem", std::string("sftp key"));
  a.set("passphrase", std::string("pp"));
  a.set("socks5Proxy", std::string("127.0.0.1:1080"));
  a.set("hostKeyIdentity", std::string("host-1"));

  // Every field has its own value, so two fields swapped by mistake cannot compare equal.
  SshConnectParams want{.host = "h.example",
                        .port = 2222,
                        .username = "ann",
                        .password = "pw",
                        .private_key_pem = "terminal key",
                        .passphrase = "pp",
                        .socks5_proxy = "127.0.0.1:1080",
                        .host_key_identity = "host-1"};
  EXPECT_EQ(ssh_params_from_args(a), want);
  // Only the key changes between the two calls; the other arguments are read the same way under
  // either name.
  want.private_key_pem = "sftp key";
  EXPECT_EQ(ssh_params_from_args(a, "privateKeyPem"), want);
}

// Covers both forms of absence, a key never set and a key holding an empty std::any. Each must
// read as no value and not as an empty string.
TEST(SshArgs, AbsentArgumentsStayAbsentAndThePortIs22) {
  Args a;
  a.set("host", std::string("h"));
  a.set("username", std::string("u"));
  a.set("password", std::any());  // an optional argument the page left out
  EXPECT_EQ(ssh_params_from_args(a), (SshConnectParams{.host = "h", .port = 22, .username = "u"}));
}

}  // namespace
}  // namespace kt
