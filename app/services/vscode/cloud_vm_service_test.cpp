#include "app/services/vscode/cloud_vm_service.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "app/env/api_origin.hpp"
#include "app/env/app_paths.hpp"
#include "app/env/native_waf.hpp"
#include "app/env/region_directory.hpp"
#include "app/services/account/auth_service.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/cloud_vm_routes.hpp"
#include "testing/support/log_capture.hpp"
#include "testing/support/temp_dir.hpp"

namespace kt {
namespace {

using nlohmann::json;
using testing::TempDir;

const std::string kEmail = "ada@example.org";
const std::string kUser = "u-100";
const std::string kOrigin = service_origin();

json vm(const std::string& name, const std::string& status, const std::string& ip) {
  return {{"vm_name", name}, {"status", status},           {"public_ip", ip},       {"provider", "aws"},
          {"vm_id", "i-1"},  {"created_at", "2025-01-01"}, {"ssh_username", "work"}};
}

std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

struct CloudVms : ::testing::Test {
  standin::Backend backend;
  standin::AuthRoutes routes{backend};
  standin::CloudVmRoutes cloud{backend, routes};
  bool exported = (backend.export_env(), true);
  TempDir data{"kt-cloud-vm"};
  std::shared_ptr<AppPaths> paths = std::make_shared<AppPaths>(data.path());
  std::shared_ptr<AuthService> auth = AuthService::create(data / "session.json");
  CloudVmOptions opts{.origin = kOrigin, .host_name = [] { return std::optional<std::string>("my-box "); }};

  CloudVms() {
    RegionDirectory::instance().reset_for_tests();
    native_waf::clear_cache();
    routes.add_account({kUser, kEmail, "Ada", std::nullopt, 150, "plus"});
  }
  ~CloudVms() override {
    auth->wait_idle();
    backend.stop();
  }
  void sign_in() {
    ASSERT_TRUE(auth->set_session(routes.create_session(kEmail)));
    auth->set_tolven_id(kUser);
  }
  CloudVMService service() { return CloudVMService(auth, paths, opts); }
  void once(const char* method, const char* path, standin::Reply r) { backend.script(method, path, {std::move(r)}); }
};

TEST_F(CloudVms, SignedOutFailsBeforeAnyRequestOrKey) {
  auto s = service();
  EXPECT_EQ(s.list_vms().error().message, "Not logged in");
  EXPECT_EQ(s.set_display_name("a", "b").error().message, "Not logged in");
  EXPECT_EQ(s.ssh_access(std::nullopt).error().message, "Not logged in");
  EXPECT_EQ(backend.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(paths->cloud_vm_identity_dir())) << "no key made for nobody";

  sign_in();
  opts.origin = "http://" + kOrigin.substr(8);
  EXPECT_EQ(service().list_vms().error().message, "Not logged in") << "the cookie never goes in the clear";
  EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(CloudVms, ListReadsWhatItCanAndSkipsWhatItCannot) {
  sign_in();
  json odd = {{"vm_name", "b"}};  // no status
  cloud.set_vms(kUser, {vm("a", "running", "1.2.3.4"), odd,
                        json::array({"p", "id", "c", nullptr, nullptr, nullptr, nullptr, "5.6.7.8", nullptr, "stopped",
                                     nullptr, nullptr, nullptr})});
  cloud.set_max_instances(kUser, 3);
  testing::LogCapture logs;
  auto list = service().list_vms();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->instances.size(), 2u);
  EXPECT_EQ(list->max_instances, 3);
  EXPECT_EQ(json(list->to_json()["instances"][0]), json({{"provider", "aws"},
                                                         {"vm_id", "i-1"},
                                                         {"vm_name", "a"},
                                                         {"display_name", nullptr},
                                                         {"region", nullptr},
                                                         {"size", nullptr},
                                                         {"os_image", nullptr},
                                                         {"public_ip", "1.2.3.4"},
                                                         {"private_ip", nullptr},
                                                         {"status", "running"},
                                                         {"ssh_username", "work"},
                                                         {"domain", nullptr},
                                                         {"created_at", "2025-01-01"}}));
  EXPECT_EQ(list->instances[1].vm_name, "c");
  // The reply as written: the list's two members, then each VM's thirteen, in declared order.
  EXPECT_EQ(list->to_json().dump(),
            R"({"instances":[{"provider":"aws","vm_id":"i-1","vm_name":"a","display_name":null,"region":null,)"
            R"("size":null,"os_image":null,"public_ip":"1.2.3.4","private_ip":null,"status":"running",)"
            R"("ssh_username":"work","domain":null,"created_at":"2025-01-01"},{"provider":"p","vm_id":"id",)"
            R"("vm_name":"c","display_name":null,"region":null,"size":null,"os_image":null,"public_ip":"5.6.7.8",)"
            R"("private_ip":null,"status":"stopped","ssh_username":null,"domain":null,"created_at":null}],)"
            R"("max_instances":3})");
  EXPECT_TRUE(logs.contains("INFO [CloudVM] Fetched count:2 max:3"));
  EXPECT_TRUE(logs.contains("WARN [CloudVM] VM list entry skipped index:1 error:missing field `status`"));
  auto sent = backend.requests("GET", standin::CloudVmRoutes::kListPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].cookie("session_id"));

  struct Case {
    std::string body;
    std::size_t count;
    std::int64_t max;
  } bodies[] = {{R"({"instances": []})", 0, 0},
                {R"({"instances": null, "max_instances": 2.5})", 0, 0},
                {R"({"max_instances": 9223372036854775808})", 0, 0},
                {R"({"instances": [{"vm_name": "a", "status": "x", "status": "y"}, {"vm_name": "b", "status": 1},)"
                 R"( {"vm_name": "c", "status": "running", "extra": 1}], "max_instances": 2})",
                 1, 2}};
  for (const auto& b : bodies) {
    once("GET", standin::CloudVmRoutes::kListPath, standin::Reply::text(200, b.body, "application/json"));
    auto r = service().list_vms();
    ASSERT_TRUE(r) << b.body;
    EXPECT_EQ(r->instances.size(), b.count) << b.body;
    EXPECT_EQ(r->max_instances, b.max) << b.body;
  }
  once("GET", standin::CloudVmRoutes::kListPath, standin::Reply::json(500, json::object()));
  EXPECT_EQ(service().list_vms().error().message,
            "VM list request failed: QMHttpError: HTTP 500: 500 Internal Server Error (code: HTTP_STATUS_ERROR)");
  once("GET", standin::CloudVmRoutes::kListPath, standin::Reply::text(200, "not json"));
  EXPECT_TRUE(service().list_vms().error().message.starts_with("JSON parse failed: "));
}

TEST_F(CloudVms, RepliesPastTheirBoundAreRefusedInWords) {
  sign_in();
  // The list at 256 KiB: a thousand VMs with short fields fit; one with a huge field does not.
  std::vector<json> many;
  for (int i = 0; i < 1000; ++i) many.push_back(vm("vm-" + std::to_string(i), "running", "10.0.0.1"));
  cloud.set_vms(kUser, many);
  auto fits = service().list_vms();
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->instances.size(), 1000u);
  auto huge = vm("big", "running", "10.0.0.2");
  huge["display_name"] = std::string(300 * 1024, 'x');
  cloud.set_vms(kUser, {vm("a", "running", "1.2.3.4"), huge});
  EXPECT_EQ(service().list_vms().error().message,
            "VM list request failed: QMHttpError: Read body failed: body exceeds the limit of 256 KiB (code: "
            "READ_BODY_FAILED)");
  // Under the bound, empty objects whose tree would take 8 MiB: refused in words, never built.
  std::string objects = R"({"instances":[{})";
  while (objects.size() < 256 * 1024 - 8) objects += ",{}";
  once("GET", standin::CloudVmRoutes::kListPath, standin::Reply::text(200, objects + "]}", "application/json"));
  EXPECT_EQ(service().list_vms().error().message,
            "JSON parse failed: the document would take more than 4 MiB of memory to read");
  // A rename answers one record: 64 KiB.
  once("POST", standin::CloudVmRoutes::kRenamePath,
       standin::Reply::json(200, {{"status", "success"}, {"display_name", std::string(70 * 1024, 'n')}}));
  EXPECT_EQ(service().set_display_name("a", "x").error().message,
            "Set display name failed: QMHttpError: Read body failed: body exceeds the limit of 64 KiB (code: "
            "READ_BODY_FAILED)");
}

TEST_F(CloudVms, RenameRepliesWithTheNameInEffect) {
  sign_in();
  cloud.set_vms(kUser, {vm("a", "running", "1.2.3.4")});
  EXPECT_EQ(service().set_display_name("a", "Build box"), Result<std::string>("Build box"));
  EXPECT_EQ(cloud.vms(kUser)[0]["display_name"], "Build box");
  EXPECT_EQ(backend.requests("POST", standin::CloudVmRoutes::kRenamePath)[0].body,
            R"({"display_name":"Build box","vm_name":"a"})");
  EXPECT_EQ(service().set_display_name("zz", "x").error().message, "Set display name failed: VM not found");

  once("POST", standin::CloudVmRoutes::kRenamePath, standin::Reply::json(200, {{"status", "success"}}));
  EXPECT_EQ(service().set_display_name("a", "Asked"), Result<std::string>("Asked"));
  once("POST", standin::CloudVmRoutes::kRenamePath, standin::Reply::json(200, {{"status", "error"}}));
  EXPECT_EQ(service().set_display_name("a", "x").error().message, "Set display name failed: unknown error");
}

TEST_F(CloudVms, RegistrationRepliesAreReadByTheirRules) {
  using cloud_vm::parse_registration;
  auto ok_reg = parse_registration({{"status", "success"}, {"public_ip", "1.2.3.4"}, {"ssh_username", ""}});
  ASSERT_TRUE(ok_reg);
  EXPECT_EQ(ok_reg->ssh_username, "work");
  EXPECT_EQ(ok_reg->vm_name, "");
  struct Case {
    json reply;
    std::string error;
  } cases[] = {
      {{{"status", "success"}, {"public_ip", ""}}, "SSH key registration returned no public_ip"},
      {{{"detail", 5}, {"message", "m"}}, "SSH key registration failed: unknown error"},
      {{{"message", "m"}}, "SSH key registration failed: m"},
      {{{"status", "error"}, {"detail", "quota"}}, "SSH key registration failed: quota"},
      {json::array(), "SSH key registration failed: unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_registration(c.reply).error().message, c.error) << c.reply.dump();

  EXPECT_EQ(cloud_vm::device_label("my-box "), "KesTerminal-my-box");
  EXPECT_EQ(cloud_vm::device_label(std::string("  ")), "KesTerminal-linux");
  EXPECT_EQ(cloud_vm::device_label(std::string("\xFF")), "KesTerminal-linux");
  EXPECT_EQ(cloud_vm::device_label(std::nullopt), "KesTerminal-linux");
  EXPECT_EQ(cloud_vm::server_detail(std::string(R"({"detail":"no"})")), std::optional<std::string>("no"));
  EXPECT_EQ(cloud_vm::server_detail(std::string(R"({"detail":""})")), std::nullopt);
  EXPECT_EQ(cloud_vm::server_detail(std::string(R"({"detail":"a","detail":"b"})")), std::nullopt);
}

TEST_F(CloudVms, HostKeyIdentities) {
  CloudVM plain;
  plain.vm_name = "box \"1\"";
  EXPECT_EQ(cloud_vm::vm_host_key_identity(plain), R"(vm:"box \"1\"")");
  CloudVM full = plain;
  full.vm_name = "a";
  full.provider = "aws";
  full.vm_id = "i-1";
  full.created_at = "2025-01-01";
  EXPECT_EQ(cloud_vm::vm_host_key_identity(full), "vm:\"a\"@" + sha256_hex(R"(["aws","i-1","2025-01-01"])"));
  full.provider.reset();
  full.vm_id = "";
  EXPECT_EQ(cloud_vm::vm_host_key_identity(full), "vm:\"a\"@" + sha256_hex(R"([null,null,"2025-01-01"])"));
}

TEST_F(CloudVms, SshAccessRegistersOneKeyAndChecksTheVmAfterwards) {
  sign_in();
  cloud.set_vms(kUser, {vm("a", "running", "1.2.3.4")});
  testing::LogCapture logs;
  auto access = service().ssh_access(std::nullopt);
  ASSERT_TRUE(access) << access.error().message;
  EXPECT_EQ(access->vm_name, "a");
  EXPECT_EQ(access->public_ip, "1.2.3.4");
  EXPECT_EQ(access->ssh_username, "work");
  EXPECT_TRUE(access->host_key_identity.starts_with("vm:\"a\"@"));
  EXPECT_TRUE(access->ssh_private_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_TRUE(access->ssh_public_key.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(access->ssh_public_key.ends_with(" kestrune-cloud-vm"));
  EXPECT_EQ(access->to_json().dump(),
            R"({"vm_name":"a","host_key_identity":)" + json(access->host_key_identity).dump() +
                R"(,"ssh_private_key":)" + json(access->ssh_private_key).dump() + R"(,"ssh_public_key":)" +
                json(access->ssh_public_key).dump() + R"(,"ssh_username":"work","public_ip":"1.2.3.4"})");
  auto keys = cloud.registered_keys(kUser);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], json({{"label", "KesTerminal-my-box"}, {"public_key", access->ssh_public_key}}))
      << "no vm_name without one";
  EXPECT_TRUE(
      logs.contains("INFO [CloudVM] Registering device key vm_name:default label:KesTerminal-my-box "
                    "pubkey_prefix:" +
                    access->ssh_public_key.substr(0, 24)));
  auto dir = paths->cloud_vm_identity_dir();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "ssh_id_ed25519"));

  auto again = service().ssh_access(std::string("a"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ssh_public_key, access->ssh_public_key) << "the device key is made once";
  EXPECT_EQ(cloud.registered_keys(kUser)[1]["vm_name"], "a");

  cloud.set_vms(kUser, {vm("a", "stopped", "1.2.3.4")});
  EXPECT_EQ(service().ssh_access(std::nullopt).error().message, "VM changed while resolving SSH access; retry");
  once("POST", standin::CloudVmRoutes::kKeysPath,
       standin::Reply::json(200, {{"status", "success"}, {"vm_name", "gone"}, {"public_ip", "9.9.9.9"}}));
  EXPECT_EQ(service().ssh_access(std::nullopt).error().message, "VM disappeared while resolving SSH access; retry");
  once("POST", standin::CloudVmRoutes::kKeysPath, standin::Reply::json(403, {{"detail", "not allowed"}}));
  EXPECT_EQ(service().ssh_access(std::nullopt).error().message, "SSH key registration failed: not allowed");
}

}  // namespace
}  // namespace kt
