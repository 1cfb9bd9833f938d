/*
 * Pins how replies of the mesh API are read into records and written back as JSON: which members
 * must be present, which fall back to a default, and the exact error and output texts. The inputs
 * are literals in the tests, so nothing is sent and no state is shared. The last test covers the
 * merge of MeshHostExtra into a map of JSON values.
 */
#include <gtest/gtest.h>

#include "app/models/mesh_rows.hpp"
#include "app/services/mesh/mesh_broker.hpp"

namespace kt {
namespace {

using json::Json;

TEST(MeshBrokerRecords, PendingEnrollmentNeedsEveryMemberAndKeepsNetworkAsItCame) {
  Json full = Json::parse(R"({"id":"i","account":"a","challenge":"c","pairing_code":"p","fingerprint":"f",
    "approval_url":"u","network":null,"network_challenge":"n","auth_id":"k","extra":1})");
  auto p = read_pending_enrollment(full);
  ASSERT_TRUE(p) << p.error().message;
  // The expected text has its keys sorted by name and no `extra`, while the null `network` is kept
  // as a value.
  EXPECT_EQ(p->to_json().dump(),
            R"({"account":"a","approval_url":"u","auth_id":"k","challenge":"c","fingerprint":"f","id":"i",)"
            R"("network":null,"network_challenge":"n","pairing_code":"p"})");
  // Leaving `network` out is an error although null was accepted above, so the reader has to tell
  // absent from null.
  for (const char* key : {"auth_id", "network"}) {
    Json less = full;
    less.erase(key);
    EXPECT_EQ(read_pending_enrollment(less).error().message, std::string("missing field `") + key + "`");
  }
}

TEST(MeshBrokerRecords, DevicesStatusAndConfiguration) {
  auto devices = read_device_list(Json::parse(
      R"({"devices":[{"id":"d1","name":"desk","tailnet_ip":"100.64.0.2","platform":"linux-x64"}]})"));
  ASSERT_TRUE(devices) << devices.error().message;
  json::JsonWriter w;
  devices->at(0).write_json(w);
  // Absent optional members are written as null; the other absent ones take their defaults: empty
  // text, 0 and false.
  EXPECT_EQ(w.take(), R"({"id":"d1","name":"desk","tailnet_ip":"100.64.0.2","tailnet_ip_v6":null,)"
                      R"("platform":"linux-x64","client_version":"","registered_at":0,"last_seen":0,"online":false,)"
                      R"("pubkey_sha256":null})");
  // `online` may be absent, as above, but an explicit null is refused.
  EXPECT_FALSE(read_device_list(Json::parse(R"({"devices":[{"id":"d","name":"n","tailnet_ip":"i","platform":"p",)"
                                            R"("online":null}]})")));
  EXPECT_FALSE(read_device_list(Json::parse(R"({"devices":[{"id":"d","name":"n","tailnet_ip":"i"}]})")));

  auto st = read_broker_status(Json::parse(R"({"healthy":true})"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->to_json(), R"({"healthy":true,"login_server":null,"feature_enabled":false,"headscale_error":null})");
  EXPECT_EQ(read_broker_status(Json::parse(R"({"feature_enabled":true})")).error().message, "missing field `healthy`");

  auto cfg = read_enrollment_configuration(Json::parse(R"({"account":"u-1","login_server":"https://c"})"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->second, "https://c");
  EXPECT_EQ(read_enrollment_configuration(Json::parse(R"({"account":"u-1"})")).error().message,
            "missing field `login_server`");
}

TEST(MeshHostExtraWrite, PresentMembersReplaceAndAbsentOnesLeaveKeysAlone) {
  std::map<std::string, Json> extra = {{"mesh_pubkey", "keep"}, {"user_key", 1}};
  MeshHostExtra x;
  x.mesh_serving = false;
  x.mesh_serving_ts = -5;
  x.write_into(extra);
  EXPECT_EQ(extra.at("mesh_serving"), false);
  EXPECT_EQ(extra.at("mesh_serving_ts"), -5);
  EXPECT_EQ(extra.at("mesh_pubkey"), "keep");
  EXPECT_EQ(extra.at("user_key"), 1);
  // Two keys were there and two members were set, 2 + 2 = 4, so an unset member adds no key, not
  // even a null one.
  EXPECT_EQ(extra.size(), 4u);
}

}  // namespace
}  // namespace kt
