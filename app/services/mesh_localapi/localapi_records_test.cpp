/*
 * Pins down the readers and writers by feeding them literal JSON and comparing the resulting
 * fields or the exact text written. The cases cover defaults for absent keys, which faults make a
 * reply unreadable, the order of peers and regions, and how path, time and latency values are
 * derived. Peers are checked by index, so those checks also rely on the byte order of the map
 * keys.
 */
#include "app/services/mesh_localapi/localapi_records.hpp"

#include <gtest/gtest.h>

namespace kt::mesh_localapi {
namespace {

using K = BackendState::Kind;

TEST(LocalApiRecords, BackendStateNamesAndPrintedForm) {
  EXPECT_EQ(BackendState::from_str("Running").kind, K::Running);
  EXPECT_EQ(BackendState::from_str("NeedsMachineAuth").printed(), "NeedsMachineAuth");
  // Matching is case-sensitive, so the lower-case name falls to Other and keeps its text.
  auto lower = BackendState::from_str("running");
  EXPECT_EQ(lower.kind, K::Other);
  EXPECT_EQ(lower.printed(), "Other(\"running\")");
  EXPECT_EQ(BackendState::from_str("a\"b").printed(), "Other(\"a\\\"b\")");
  EXPECT_EQ(BackendState::from_str("").printed(), "Other(\"\")");
}

TEST(LocalApiRecords, EmptyStatusTakesEveryDefault) {
  auto s = read_status("{}");
  ASSERT_TRUE(s.has_value());
  // An absent BackendState reads as empty text, which matches no known name and so becomes Other.
  EXPECT_EQ(s->backend_state, (BackendState{K::Other, ""}));
  EXPECT_TRUE(s->tailscale_ips.empty());
  EXPECT_FALSE(s->self_hostname || s->self_node_id || s->self_relay || s->control_url);
  EXPECT_TRUE(s->peers.empty());
  EXPECT_TRUE(s->health.empty());
}

TEST(LocalApiRecords, StatusFieldsAndPeerOrder) {
  // The peers are written b before a to show that the list follows key order, not document order.
  // Self and the root also carry unlisted keys, one holding a null, which must be ignored.
  auto s = read_status(R"({
    "BackendState":"Running","TailscaleIPs":["100.64.1.2","fd7a:115c:a1e0::2"],
    "Self":{"HostName":"me","ID":"n1","Relay":"","Extra":[1,2]},
    "CurrentTailnet":{"ControlURL":""},"ControlURL":"https://top",
    "Peer":{"nodekey:b":{"HostName":"b","Online":true,"CurAddr":"100.64.1.3:41641"},
            "nodekey:a":{"HostName":null,"TailscaleIPs":["100.64.1.4"],"Relay":"fra"}},
    "Health":["h1"],"Unknown":{"Online":null}})");
  // Stops the test here on failure, since the lines below dereference s.
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->tailscale_ips.front(), "100.64.1.2");
  EXPECT_EQ(s->self_hostname, "me");
  EXPECT_EQ(s->self_node_id, "n1");
  EXPECT_FALSE(s->self_relay);  // empty relay is none
  EXPECT_EQ(s->control_url, "");  // present, empty CurrentTailnet URL wins
  ASSERT_EQ(s->peers.size(), 2u);
  EXPECT_EQ(s->peers[0].tailnet_ip, "100.64.1.4");  // nodekey:a first
  // A null hostname reads the same as an absent one.
  EXPECT_FALSE(s->peers[0].hostname);
  EXPECT_EQ(s->peers[0].method, "derp");
  EXPECT_EQ(s->peers[0].relay_region, "fra");
  EXPECT_EQ(s->peers[1].hostname, "b");
  EXPECT_FALSE(s->peers[1].tailnet_ip);
  EXPECT_EQ(s->health, std::vector<std::string>{"h1"});

  // Without a CurrentTailnet the top-level URL is used.
  auto top = read_status(R"({"ControlURL":"https://top"})");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->control_url, "https://top");
}

TEST(LocalApiRecords, StrictnessOfListedKeys) {
  // Each body breaks one rule: a null where none is allowed, a repeated listed key at the top or
  // nested, a string in place of a list or a boolean, and a root that is not an object.
  const char* unreadable[] = {
      R"({"Peer":{"k":{"Online":null}}})",
      R"({"BackendState":null})",
      R"({"BackendState":"Running","BackendState":"Stopped"})",
      R"({"Self":{"ID":"a","ID":"b"}})",
      R"({"TailscaleIPs":"100.64.0.1"})",
      R"({"Peer":{"k":{"Online":"yes"}}})",
      R"([])",
  };
  for (const char* t : unreadable) EXPECT_FALSE(read_status(t).has_value()) << t;
  // Unlisted keys may repeat; a repeated map key keeps the later peer.
  auto s = read_status(R"({"X":1,"X":2,"Peer":{"k":{"HostName":"old"},"k":{"HostName":"new"}}})");
  // A repeated key inside Peer is data, not a listed record key, so it merges into one peer
  // instead of failing.
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->peers.size(), 1u);
  EXPECT_EQ(s->peers[0].hostname, "new");
}

TEST(LocalApiRecords, PeerPathAndHandshake) {
  struct Case {
    std::string cur, relay;
    std::optional<std::string> method, family, region;
  };
  // The third address is v6 without brackets: still direct, but with no family. The fourth has
  // both an address and a relay, and the address wins. The last has neither, so the method stays
  // unset.
  const Case cases[] = {
      {"100.64.1.2:41641", "", "direct", "v4", std::nullopt},
      {"[fd7a:115c:a1e0::1]:41641", "", "direct", "v6", std::nullopt},
      {"fd7a:115c:a1e0::1", "", "direct", std::nullopt, std::nullopt},
      {"100.64.1.2:41641", "fra", "direct", "v4", std::nullopt},
      {"", "fra", "derp", std::nullopt, "fra"},
      {"", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The values are pasted in without escaping, so a case must not contain quotes or backslashes.
    std::string body = R"({"Peer":{"k":{"CurAddr":")" + c.cur + R"(","Relay":")" + c.relay + R"("}}})";
    auto s = read_status(body);
    ASSERT_TRUE(s.has_value()) << body;
    const auto& p = s->peers.at(0);
    EXPECT_EQ(p.method, c.method) << body;
    EXPECT_EQ(p.direct_address_family, c.family) << body;
    EXPECT_EQ(p.relay_region, c.region) << body;
  }
  // The fraction .5 adds 500 ms to the whole second.
  EXPECT_EQ(rfc3339_millis("2026-01-01T00:00:00.5Z"), 1767225600500);
  // 02:00 at +02:00 is midnight UTC, so the result equals the time above without its 500 ms.
  EXPECT_EQ(rfc3339_millis("2026-01-01T02:00:00+02:00"), 1767225600000);
  EXPECT_FALSE(rfc3339_millis("yesterday"));
  // Keys a, b and c fix the peer order, so the indexes below match the three times as written.
  auto s = read_status(R"({"Peer":{"a":{"LastHandshake":"0001-01-01T00:00:00Z"},
                                   "b":{"LastHandshake":"2026-01-01T00:00:00.5Z"},
                                   "c":{"LastHandshake":"soon"}}})");
  ASSERT_TRUE(s.has_value());
  // Year 0001 lies before 1970 and is raised to 0.
  EXPECT_EQ(s->peers[0].last_handshake_ms, 0);
  EXPECT_EQ(s->peers[1].last_handshake_ms, 1767225600500);
  // An unreadable time leaves the default and does not fail the reply.
  EXPECT_EQ(s->peers[2].last_handshake_ms, 0);
}

TEST(LocalApiRecords, DerpRegionsSortedWithTheirFirstNode) {
  // Key "3" holds RegionID 2 on purpose, to make a tie with key "2". Key "10" comes first in byte
  // order and must move last. An empty node list and a missing one both give a null host.
  auto r = read_derp_map(R"({"Regions":{
      "10":{"RegionID":10,"RegionCode":"nyc","RegionName":"New York","Nodes":[]},
      "2":{"RegionID":2,"RegionCode":"fra","RegionName":"Frankfurt",
           "Nodes":[{"HostName":"d2a"},{"HostName":"d2b"}]},
      "3":{"RegionID":2,"RegionCode":"fra2","RegionName":"Frankfurt 2"}}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  json::JsonWriter w;
  w.begin_array();
  for (const auto& x : *r) write_json(w, x);
  w.end_array();
  // Equal ids keep the map-key order ("2" before "3").
  EXPECT_EQ(w.take(),
            R"([{"regionId":2,"regionCode":"fra","regionName":"Frankfurt","hostName":"d2a"},)"
            R"({"regionId":2,"regionCode":"fra2","regionName":"Frankfurt 2","hostName":null},)"
            R"({"regionId":10,"regionCode":"nyc","regionName":"New York","hostName":null}])");
  EXPECT_TRUE(read_derp_map("{}")->empty());
  // A number sent as text is refused, not converted.
  EXPECT_FALSE(read_derp_map(R"({"Regions":{"1":{"RegionID":"1"}}})").has_value());
}

TEST(LocalApiRecords, PingOutcomes) {
  // Err decides the outcome even though a latency is present.
  auto failed = read_ping(R"({"Err":"no route","LatencySeconds":0.02})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->failed);
  EXPECT_EQ(failed->message, "no route");
  auto ok = read_ping(R"({"LatencySeconds":0.0125})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->failed);
  // 0.0125 seconds times 1000 is 12.5 ms.
  EXPECT_DOUBLE_EQ(ok->latency_ms, 12.5);
  // With neither key present the ping counts as a success with a latency of 0.
  auto none = read_ping("{}");
  ASSERT_TRUE(none.has_value());
  EXPECT_DOUBLE_EQ(none->latency_ms, 0.0);
  // Err may be absent but not null.
  EXPECT_FALSE(read_ping(R"({"Err":null})").has_value());
}

TEST(LocalApiRecords, PeerJsonForm) {
  // hostname and relay_region are left unset to show that they are written as null. The comparison
  // is on exact text, so it also fixes the key order.
  MeshPeer p;
  p.tailnet_ip = "100.64.0.9";
  p.online = true;
  p.method = "direct";
  p.direct_address_family = "v4";
  p.last_handshake_ms = 42;
  json::JsonWriter w;
  write_json(w, p);
  EXPECT_EQ(w.take(),
            R"({"tailnetIp":"100.64.0.9","hostname":null,"online":true,"method":"direct",)"
            R"("directAddressFamily":"v4","relayRegion":null,"lastHandshakeMs":42})");
}

}  // namespace
}  // namespace kt::mesh_localapi
