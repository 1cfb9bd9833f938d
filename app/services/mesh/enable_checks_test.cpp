/*
 * Pins the checks made around enabling the mesh: the wording of failure reasons, the rules for
 * registration and approval URLs, the files kept in a state directory, and the JSON forms of the
 * status. Functions of the service are called directly and their results compared. Tests that need
 * files write them into a TempDir and often rewrite one file between expectations, so the order of
 * statements inside such a test matters. Messages are compared in full or by their start, so a
 * change of wording in the service has to be made here as well.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/services/mesh/mesh_service.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

namespace fs = std::filesystem;
using BS = mesh_localapi::BackendState;

// Encodes standard base64. EVP_EncodeBlock writes four characters for each started group of three
// bytes and then a NUL that its return value leaves out; the NUL lands on the string's own
// terminator. The 72 bytes of "privkey:" plus 64 digits give 4 * (74 / 3) = 96 characters.
std::string b64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(MeshEnableChecks, TheTimeoutReasonNamesTheStateOrTheBlockedControlHost) {
  // Carries a port and a path on purpose: the blocked-host message below names ctl.example:8443,
  // with the port kept and the path dropped.
  const std::string login = "https://ctl.example:8443/path";
  EXPECT_EQ(registration_timeout_reason(BS::from_str("NeedsLogin"), {}, login), "tailscaled stuck in NeedsLogin after 30s");
  // Neither line looks like a network failure, so the reason stays with the state and quotes the
  // first line, A.
  EXPECT_EQ(registration_timeout_reason(BS::from_str("NeedsLogin"), {"A", "B"}, login),
            "tailscaled stuck in NeedsLogin after 30s \u2014 tailscaled: A");
  // A state name that from_str doesn't know keeps its text and is shown as Other("weird").
  EXPECT_EQ(registration_timeout_reason(BS::from_str("weird"), {}, login),
            "tailscaled stuck in Other(\"weird\") after 30s");
  // The line that counts comes second and is partly in capitals, so this pins that the search goes
  // past the first line and that the line is quoted unchanged.
  const std::string msg = "Login error: dial tcp: CONNECTION REFUSED";
  EXPECT_EQ(registration_timeout_reason(BS::from_str("NeedsLogin"), {"other", msg}, login),
            "mesh control server unreachable \u2014 a VPN or proxy may be blocking ctl.example:8443; add "
            "ctl.example:8443 to its direct/bypass rules and retry. tailscaled: " +
                msg);
  // A timeout without the control-key or login words is no network block.
  EXPECT_EQ(registration_timeout_reason(BS::from_str("Starting"), {"timeout reading disk"}, login),
            "tailscaled stuck in Starting after 30s \u2014 tailscaled: timeout reading disk");
}

TEST(MeshEnableChecks, RegistrationUrlsAreCheckedAgainstTheLoginServer) {
  struct Case {
    std::string url, login;
    // Set when the URL must pass, and then the key expected back. Left empty when it must fail,
    // and then error holds the end of the message.
    std::optional<std::string> key;
    std::string error;
  };
  // The origin is compared by scheme, host and effective port: an explicit 443 equals the https
  // default, while 8443 or plain http is a mismatch. The path has to be /register/ and exactly one
  // non-empty segment, and neither query nor fragment becomes part of the key.
  const Case cases[] = {
      {"https://ctl.example/register/abc", "https://ctl.example", "abc", ""},
      {"https://ctl.example:443/register/abc?x=1#f", "https://ctl.example", "abc", ""},
      {"https://ctl.example:8443/register/abc", "https://ctl.example", std::nullopt, "Registration origin mismatch"},
      {"http://ctl.example/register/abc", "https://ctl.example", std::nullopt, "Registration origin mismatch"},
      {"https://ctl.example/register/", "https://ctl.example", std::nullopt, "Invalid registration path"},
      {"https://ctl.example/register/abc/more", "https://ctl.example", std::nullopt, "Invalid registration path"},
      {"https://ctl.example/login/abc", "https://ctl.example", std::nullopt, "Invalid registration path"},
      {"not a url", "https://ctl.example", std::nullopt, "Invalid registration URL"},
      {"https://ctl.example/register/abc", "::", std::nullopt, "Invalid control URL"},
  };
  for (const auto& c : cases) {
    auto r = registration_key(c.url, c.login);
    if (c.key) {
      // The streamed r.error() is evaluated only when the assertion fails, so it is never read
      // from a result that holds a value.
      ASSERT_TRUE(r) << c.url << " " << r.error().message;
      EXPECT_EQ(*r, *c.key);
    } else {
      // ASSERT rather than EXPECT, because the next line reads r.error(), which a successful
      // result doesn't have.
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message, "registration with control server failed: " + c.error) << c.url;
    }
  }
}

TEST(MeshEnableChecks, OnlyTheExactApprovalPageIsTrusted) {
  const std::string id = "enr_0123456789abcdef0123456789abcdef";
  const std::string good = "https://app.example/mesh/enroll/" + id;
  EXPECT_EQ(check_approval_url(good, "app.example", id).value(), good);
  // The explicit default port is accepted, and the URL comes back as it was given, with :443 still
  // in it.
  EXPECT_EQ(check_approval_url("https://app.example:443/mesh/enroll/" + id, "app.example", id).value(), good);
  // Each entry departs from the good URL in one place: port, scheme, user info, trailing slash,
  // query, fragment, host or id.
  const std::vector<std::string> untrusted = {
      "https://app.example:8443/mesh/enroll/" + id, "http://app.example/mesh/enroll/" + id,
      "https://u@app.example/mesh/enroll/" + id,   good + "/",
      good + "?q",                                 good + "#f",
      "https://evil.example/mesh/enroll/" + id,    "https://app.example/mesh/enroll/other"};
  for (const auto& bad : untrusted) {
    auto r = check_approval_url(bad, "app.example", id);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "registration with control server failed: Untrusted approval URL") << bad;
  }
  // A text that doesn't parse as a URL gets its own message, apart from the one for a URL that
  // parses but isn't the expected page.
  EXPECT_EQ(check_approval_url("::", "app.example", id).error().message,
            "registration with control server failed: Invalid approval URL");
}

TEST(MeshEnableChecks, TheMachineKeyDigestAndTheNetworkKeyCheck) {
  testing::TempDir t("kt-mkey");
  // The state file holds the key text as base64 inside a JSON string. The calls in the loop below
  // count on each write replacing the file before it.
  auto state = [&](const std::string& key_text) {
    testing::write_file(t / "tailscaled.state", R"({"_machinekey":")" + b64(key_text) + R"("})");
  };
  // The digest of "mkey:" + the X25519 public key of the all-0x11 scalar (computed with the
  // openssl program).
  state("privkey:" + std::string(64, '1'));
  EXPECT_EQ(derive_machine_key_sha256(t.path()), "dc33a19243442122444ca53e42ea34722c32e1a88154e0e3381f1eb88dce8149");
  // The first two are one digit short of and one over the 64 hex digits of a 32-byte key.
  // "pubkey::" is as long as "privkey:", so a check of length alone would let it through, and "zz"
  // keeps the length but isn't hex.
  const std::vector<std::string> broken = {"privkey:" + std::string(63, '1'), "privkey:" + std::string(65, '1'),
                                           "pubkey::" + std::string(64, '1'), "privkey:" + std::string(62, '1') + "zz"};
  for (const auto& bad : broken) {
    state(bad);
    EXPECT_FALSE(derive_machine_key_sha256(t.path())) << bad;
  }
  // Without enrollment.json the check before a start reads nothing.
  EXPECT_TRUE(validate_browser_identity_before_start(t.path(), "u-1"));
}

TEST(MeshEnableChecks, SavedEnrolmentsOfAnotherAccountOrKeyAreRefused) {
  testing::TempDir t("kt-saved");
  auto id = mesh_ssh::ensure_identity(t.path());
  ASSERT_TRUE(id);
  const std::string mismatch =
      "registration with control server failed: Saved Mesh enrollment does not match this account or SSH key; reset "
      "the Mesh identity to enroll again";
  // This is the record that passes. The steps after it change one thing at a time: the account
  // asked for, the stored key, the type of the account, and at last the JSON itself.
  testing::write_file(t / "enrollment.json", enrollment_json("u-1", "dev", id->public_openssh));
  EXPECT_TRUE(validate_saved_enrollment(t.path(), "u-1", *id));
  EXPECT_EQ(validate_saved_enrollment(t.path(), "u-2", *id).error().message, mismatch);
  testing::write_file(t / "enrollment.json", enrollment_json("u-1", "dev", "ssh-ed25519 AAAAother"));
  EXPECT_EQ(validate_saved_enrollment(t.path(), "u-1", *id).error().message, mismatch);
  // An account of the wrong type counts as a mismatch, not as an unreadable file.
  testing::write_file(t / "enrollment.json", R"({"account":1,"ssh_public_key":")" + id->public_openssh + R"("})");
  EXPECT_EQ(validate_saved_enrollment(t.path(), "u-1", *id).error().message, mismatch);
  testing::write_file(t / "enrollment.json", "{");
  EXPECT_TRUE(validate_saved_enrollment(t.path(), "u-1", *id)
                  .error()
                  .message.starts_with("registration with control server failed: Invalid saved Mesh enrollment: "));
  // A valid saved enrolment without the daemon's network key is refused before any start.
  testing::write_file(t / "enrollment.json", enrollment_json("u-1", "dev", id->public_openssh));
  EXPECT_EQ(validate_browser_identity_before_start(t.path(), "u-1").error().message,
            "registration with control server failed: Saved Mesh network key is missing or invalid; reset the Mesh "
            "identity to enroll again");
}

TEST(MeshEnableChecks, TheSavedEnrolmentIsWrittenByteForByte) {
  // Members stand in alphabetical order, and a new record starts with counter and cursor at 0.
  EXPECT_EQ(enrollment_json("u-1", "enr_1", "ssh-ed25519 AAAA k"),
            R"({"account":"u-1","counter":0,"cursor":0,"device_id":"enr_1","ssh_public_key":"ssh-ed25519 AAAA k"})");
}

TEST(MeshEnableChecks, PendingCancellationsAreFilesEndingInJson) {
  testing::TempDir t("kt-outbox");
  // A directory that doesn't exist means nothing is pending; it is no error.
  EXPECT_EQ(has_pending_enrollment_cancellation(t / "missing").value(), false);
  // Neither name counts: the ending is compared with its case, so b.JSON is not pending.
  testing::write_file(t / "box" / "a.done", "x");
  testing::write_file(t / "box" / "b.JSON", "x");
  EXPECT_EQ(has_pending_enrollment_cancellation(t / "box").value(), false);
  EXPECT_TRUE(ensure_no_pending_enrollment_cancellation(t / "box"));
  // The name alone decides, as the empty object inside is no usable cancellation.
  testing::write_file(t / "box" / "c.json", "{}");
  EXPECT_EQ(has_pending_enrollment_cancellation(t / "box").value(), true);
  EXPECT_EQ(ensure_no_pending_enrollment_cancellation(t / "box").error().message,
            "registration with control server failed: Previous Mesh enrollment cancellation is pending; retry after "
            "it is acknowledged");
  // Root passes permission checks whatever the mode, so the unreadable directory can be tested
  // only as another user. The mode is put back afterwards so that the directory can be cleaned up.
  if (::geteuid() != 0) {
    ::chmod((t / "box").c_str(), 0);
    EXPECT_TRUE(has_pending_enrollment_cancellation(t / "box").error().message.starts_with("IO error: "));
    ::chmod((t / "box").c_str(), 0700);
  }
}

TEST(MeshStatusForms, StatusAndStateJsonInTheirOrder) {
  MeshStatus s;
  EXPECT_EQ(s.to_json(), R"({"enabled":false,"tailnetIp":null,"acceptingIncoming":false,"state":{"state":"disabled"},)"
                         R"("selfPublishFailing":false,"serving":false,"serveFailing":false,"localGitMissing":false})");
  // The enabled member follows from the state: true for starting and running, false for disabled
  // and failed.
  s.state = MeshState{MeshState::Kind::Starting};
  EXPECT_TRUE(s.to_json().starts_with(R"({"enabled":true,"tailnetIp":null,"acceptingIncoming":false,)"
                                      R"("state":{"state":"starting"},)"));
  // The address shows up twice, as tailnetIp at the top and as tailnet_ip inside state, and the
  // absent DNS name is written as null instead of being left out.
  s.state = MeshState::running("100.64.0.1", std::nullopt, "n1");
  s.accepting_incoming = true;
  EXPECT_EQ(s.to_json(), R"({"enabled":true,"tailnetIp":"100.64.0.1","acceptingIncoming":true,)"
                         R"("state":{"state":"running","tailnet_ip":"100.64.0.1","magic_dns":null,"node_id":"n1"},)"
                         R"("selfPublishFailing":false,"serving":false,"serveFailing":false,"localGitMissing":false})");
  // The debug form marks optional fields, None for an absent one and Some(...) for a present one,
  // while the plain address has no wrapper.
  EXPECT_EQ(s.state.debug(), R"(Running { tailnet_ip: "100.64.0.1", magic_dns: None, node_id: Some("n1") })");
  s.state = MeshState::failed("gone");
  // The compared start {"enabled":false, is 17 characters long.
  EXPECT_EQ(s.to_json().substr(0, 17), R"({"enabled":false,)");
  EXPECT_EQ(s.state.debug(), R"(Failed { reason: "gone" })");
  EXPECT_EQ(mesh_error(MeshErrorKind::NotImplemented).message, "not implemented yet \u2014 see follow-up issue");
  EXPECT_EQ(mesh_error(MeshErrorKind::SidecarNotFound, "/x/tailscaled").message,
            "tailscaled sidecar binary not found at /x/tailscaled");
}

}  // namespace
}  // namespace kt
