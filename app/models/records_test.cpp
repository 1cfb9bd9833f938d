// The registry records' JSON forms: the strict reader (object and positional forms, exact
// error texts and their order) and the writers.
#include <gtest/gtest.h>

#include "app/models/closed_tab.hpp"
#include "app/models/host.hpp"
#include "app/models/mesh_rows.hpp"
#include "app/models/registry_records.hpp"

namespace kt {
namespace {

using json::Json;

// The smallest host the reader accepts: just the required keys. The tests add to it or spoil it
// one key at a time.
Json host_json() {
  return Json::parse(R"({"id":"h1","label":"Box","address":"10.0.0.2","port":22,
    "sshConfig":{"port":22,"username":"root"},"createdAt":1,"updatedAt":2})");
}

// Gives the error text, or "<ok>" when the host was read, so that success and failure can be
// compared in the same way.
std::string host_error(const Json& v) {
  auto r = json::decode<Host>(v);
  return r ? std::string("<ok>") : r.error().message;
}

// Missing defaulted keys keep the record's initial values, and an unknown key is dropped without
// an error.
TEST(HostRecord, ReadsObjectWithDefaults) {
  auto j = host_json();
  j["lastConnectedAt"] = 99;  // the interface's own key: dropped
  auto h = *json::decode<Host>(j);
  EXPECT_EQ(h.host_type, "ssh");
  EXPECT_TRUE(h.tags.empty());
  EXPECT_TRUE(h.extra.empty());
  EXPECT_FALSE(h.vault_protected);
  EXPECT_EQ(h.sync_status, 0);
  auto doc = to_document(h);
  // All 19 keys and all 6 SSH keys are there although the input had only 7 and 2; the absent ones
  // are null, empty or at their defaults.
  EXPECT_EQ(doc.size(), 19u);
  EXPECT_EQ(doc["sshConfig"].size(), 6u);
  EXPECT_FALSE(doc.contains("lastConnectedAt"));
  EXPECT_TRUE(doc["groupId"].is_null());
  EXPECT_EQ(doc["extra"], Json::object());
  EXPECT_EQ(doc["tags"], Json::array());
  EXPECT_EQ(*json::decode<Host>(doc), h);  // the document reads back as the same record
}

// State flags in the input are taken over and not reset. A null inside `extra` is kept as a value,
// unlike a null for an optional field, and nested keys come out sorted.
TEST(HostRecord, SentStateIsReadAsSent) {
  auto j = host_json();
  j["credentialsLocked"] = true;
  j["syncStatus"] = 2;
  j["extra"] = Json::parse(R"({"b":[1,{"z":1,"a":2}],"a":null})");
  auto h = *json::decode<Host>(j);
  EXPECT_TRUE(h.credentials_locked);
  EXPECT_EQ(h.sync_status, 2);
  EXPECT_EQ(to_document(h)["extra"].dump(), R"({"a":null,"b":[1,{"a":2,"z":1}]})");
}

// The texts are compared whole, so any change of wording in the reader shows up here.
TEST(HostRecord, RefusesWithExactTexts) {
  struct Case {
    std::string patch;  // merged into a valid host
    std::string error;
  };
  // Numbers must be whole by type and fit: 22.0 is refused though it equals 22, 3000000000 exceeds
  // the 32-bit maximum of 2147483647, and 9223372036854775808 is one above the 64-bit maximum. The
  // null cases are defaulted or required fields, which do not take null.
  const Case cases[] = {
      {R"({"hostType":null})", "invalid type: null, expected a string"},
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"port":22.0})", "invalid type: floating point `22.0`, expected i32"},
      {R"({"port":"22"})", "invalid type: string \"22\", expected i32"},
      {R"({"port":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"sshConfig":null})", "invalid type: null, expected struct SshConfig"},
      {R"({"extra":[]})", "invalid type: sequence, expected a map"},
      {R"({"createdAt":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"sshConfig":{"port":22}})", "missing field `username`"},
      // Present values of the wrong type come first, smallest key first.
      {R"({"port":"x","address":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto j = host_json();
    const Json patch = Json::parse(c.patch);
    for (const auto& [k, v] : patch.items()) j[k] = v;  // nulls kept, unlike a merge patch
    EXPECT_EQ(host_error(j), c.error) << c.patch;
  }
  // The reader checks the integer type, not the range of real ports, so 70000 and -1 both pass as
  // 32-bit values.
  for (int port : {70000, -1}) {
    auto j = host_json();
    j["port"] = port;
    EXPECT_EQ(host_error(j), "<ok>");
  }
  auto neg = host_json();
  neg["createdAt"] = -5;
  EXPECT_EQ(host_error(neg), "<ok>");
  // With several keys missing, the first in declaration order is named.
  EXPECT_EQ(host_error(Json::object()), "missing field `id`");
  // A type error is reported before a missing key that comes earlier in declaration order.
  auto no_id = host_json();
  // Two faults at once: "id" is declared before "address", yet the wrong type of the address is
  // the one reported.
  no_id.erase("id");
  no_id["address"] = 7;
  EXPECT_EQ(host_error(no_id), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(host_error(Json("x")), "invalid type: string \"x\", expected struct Host");
}

// A host may also come as an array in declaration order. The 14 elements here run up to
// "updatedAt", and the 5 fields after it take their defaults, which makes 19.
TEST(HostRecord, PositionalFormLengths) {
  Json full = Json::array({"h1", "Box", "10.0.0.2", 22, nullptr, nullptr, Json::array(), nullptr, nullptr, nullptr,
                           nullptr, Json::array({22, "root", nullptr, nullptr, nullptr, nullptr}), 1, 2});
  auto h = json::decode<Host>(full);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->host_type, "ssh");
  EXPECT_EQ(h->ssh_config.username, "root");

  Json short13 = full;
  // Removes "updatedAt", the last required element, leaving 13. The message still names the full
  // 19, not the least length that would do.
  short13.erase(13);
  EXPECT_EQ(host_error(short13), "invalid length 13, expected struct Host with 19 elements");
  Json long20 = full;
  // 14 + 6 = 20 elements: the first five added fill the remaining fields with valid values, so it
  // is the twentieth that is refused.
  for (Json v : {Json(false), Json(false), Json("ssh"), Json(0), Json::object(), Json(1)}) long20.push_back(v);
  EXPECT_EQ(host_error(long20), "invalid length 20, expected fewer elements in array");
  // The first failing position wins, whatever its kind.
  Json bad = full;
  bad[2] = 5;
  // This array is also too short, but reading stops at the third element before the end is
  // reached. Unlike the object form, the order here is purely by position.
  bad.erase(13);
  EXPECT_EQ(host_error(bad), "invalid type: integer `5`, expected a string");
}

// A group writes null for its absent optionals, where a closed tab leaves the key out. Its array
// form is refused at 6 of 7 elements.
TEST(OtherRecords, ReadAndWrite) {
  auto g = *json::decode<Group>(Json::parse(R"({"id":"g","label":"G","createdAt":1,"updatedAt":2})"));
  EXPECT_EQ(to_text(to_ordered_json(g)),
            R"({"id":"g","label":"G","parentId":null,"color":null,"icon":null,"createdAt":1,"updatedAt":2})");
  EXPECT_EQ(json::decode<Group>(Json::parse(R"(["g","G",null,null,null,1])")).error().message,
            "invalid length 6, expected struct Group with 7 elements");

  // Read from the array form and written back as an object. The password is carried as plain text,
  // with no look at its prefix.
  auto i = *json::decode<Identity>(Json::parse(R"(["i","I","u","vault:v2:x",null,null,1,2])"));
  EXPECT_EQ(i.password, "vault:v2:x");
  EXPECT_EQ(to_text(to_ordered_json(i)),
            R"({"id":"i","label":"I","username":"u","password":"vault:v2:x","privateKey":null,"passphrase":null,)"
            R"("createdAt":1,"updatedAt":2})");

  auto s = *json::decode<Snippet>(Json::parse(R"({"id":"s","label":"S","command":"ls","createdAt":1,"updatedAt":2})"));
  EXPECT_TRUE(s.target_hosts.empty());
  auto sd = to_document(s);
  EXPECT_EQ(sd.size(), 9u);
  EXPECT_EQ(sd["targetHosts"], Json::array());
  // The eight elements stop before "updatedAt", which is required, so the length is reported.
  EXPECT_EQ(json::decode<Snippet>(Json::parse(R"(["s","S","ls",null,null,null,[],1])")).error().message,
            "invalid length 8, expected struct Snippet with 9 elements");
}

// A null for "extra" or "hostPort" reads as absent, and so neither key is written again.
TEST(ClosedTabRecord, ExtraIsKeptWholeAndNullMeansAbsent) {
  auto t = *json::decode<ClosedTab>(
      Json::parse(R"({"id":"t","type":"local","label":"L","closedAt":5,"extra":null,"hostPort":null})"));
  EXPECT_FALSE(t.extra);
  EXPECT_EQ(to_text(to_ordered_json(t)), R"({"id":"t","type":"local","label":"L","closedAt":5})");
  // "extra" may be any value, here a bare number, and a type other than "ssh" or "local" is
  // accepted.
  auto five = *json::decode<ClosedTab>(Json::parse(R"({"id":"t","type":"x","label":"L","closedAt":5,"extra":5})"));
  EXPECT_EQ(to_text(to_ordered_json(five)), R"({"id":"t","type":"x","label":"L","closedAt":5,"extra":5})");
  // Nine elements lack only "extra". That key may be missing from an object, but in an array its
  // place has to be filled.
  EXPECT_EQ(json::decode<ClosedTab>(Json::parse(R"(["t","ssh","L",null,null,null,null,null,5])")).error().message,
            "invalid length 9, expected struct ClosedTab with 10 elements");
  OpencodeWorkspace w{.id = "w", .label = "W", .path = "/p", .created_at = 3};
  EXPECT_EQ(to_text(to_ordered_json(w)), R"({"id":"w","label":"W","path":"/p","createdAt":3})");
}

TEST(RecordText, EscapesOnlyWhatJsonNeeds) {
  Group g{.id = "\x01\b\t\n\f\r\"\\", .label = "h\xc3\xa9\xe2\x80\xa8"};
  const std::string expect = "{\"id\":\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\\",\"label\":\"h\xc3\xa9\xe2\x80\xa8\",";
  // Only the beginning is compared, as the remaining members do not matter here.
  EXPECT_EQ(to_text(to_ordered_json(g)).substr(0, expect.size()), expect);
}

// A default host is not a match, and a number under "host_type" is passed over without an error.
// Either the text in `extra` or the host type alone is enough.
TEST(PlatformGrant, ByTypeOrExtraText) {
  Host h;
  EXPECT_FALSE(is_platform_grant_host(h));
  h.extra["host_type"] = 5;
  EXPECT_FALSE(is_platform_grant_host(h));
  h.extra["host_type"] = "kestrune-platform";
  EXPECT_TRUE(is_platform_grant_host(h));
  Host t;
  t.host_type = "kestrune-platform";
  EXPECT_TRUE(is_platform_grant_host(t));
}

}  // namespace
}  // namespace kt
