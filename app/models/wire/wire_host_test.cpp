/*
 * Pins down the sync form of a host: which members may be missing, what fills them, which input is
 * refused with which message, and the text of both writers. Nearly everything is read through
 * read_text, so repeated keys are noted during parsing; the last test also decodes a value parsed
 * on its own, where no such notes exist. Several texts are compared whole, so a change in key
 * order or in what is left out fails here.
 */
#include "app/models/wire/wire_host.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

// Holds just the five members that have no default; without any one of them the decode fails.
constexpr std::string_view kMinimal = R"({"id":"h1","label":"web","address":"10.0.0.1","port":22,"updated_at":5})";

// Goes through the value tree, whose keys print in byte order, unlike the declaration order of
// to_ordered_json.
std::string tree(const WireHost& h) { return dump(to_json(h)); }

TEST(WireHost, MinimalRecordTakesDefaultsAndWritesThemBack) {
  auto h = read_text<WireHost>(kMinimal);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE(h->tags.empty());
  EXPECT_EQ(h->notes, "");
  EXPECT_EQ(h->os, "linux");
  EXPECT_EQ(h->ssh_config, WireSshConfig{});
  EXPECT_EQ(h->ssh_config.port, 22);
  EXPECT_FALSE(h->group_id || h->identity_id || h->startup_snippet_id || h->startup_command);
  EXPECT_TRUE(h->extra.empty());
  // Defaults are written out (`tags`, `notes`, `os`, the nested port), while absent optionals and
  // the empty `extra` leave no key.
  EXPECT_EQ(dump(to_ordered_json(*h)),
            R"({"id":"h1","label":"web","address":"10.0.0.1","port":22,"tags":[],"notes":"","os":"linux",)"
            R"("ssh_config":{"port":22,"username":""},"updated_at":5})");
}

TEST(WireHost, FullRecordRoundTripsInBothWriterOrders) {
  WireHost h;
  h.id = "h1";
  h.label = "db";
  h.address = "db.example";
  h.port = 2222;
  h.group_id = "g1";
  h.identity_id = "i1";
  h.tags = {"prod", "eu"};
  h.notes = "n";
  h.os = "freebsd";
  h.startup_snippet_id = "s1";
  h.startup_command = "vault:v2:abc";
  // The empty passphrase is present, not absent, so it has to appear as "" in the text and survive
  // the round trip.
  h.ssh_config = {.port = 2222,
                  .username = "root",
                  .password = "vault:v2:pw",
                  .private_key = "-----KEY-----",
                  .passphrase = "",
                  .keepalive_interval = 30};
  h.extra = {{"host_type", "kestrune-mesh"}, {"k", Json::array({1, 2})}};
  // The largest 64-bit unsigned value: it would be damaged if the number passed through a double
  // or a signed type.
  h.updated_at = 18446744073709551615ull;

  EXPECT_EQ(tree(h),
            R"({"address":"db.example","extra":{"host_type":"kestrune-mesh","k":[1,2]},"group_id":"g1","id":"h1",)"
            R"("identity_id":"i1","label":"db","notes":"n","os":"freebsd","port":2222,)"
            R"("ssh_config":{"keepalive_interval":30,"passphrase":"","password":"vault:v2:pw","port":2222,)"
            R"("private_key":"-----KEY-----","username":"root"},"startup_command":"vault:v2:abc",)"
            R"("startup_snippet_id":"s1","tags":["prod","eu"],"updated_at":18446744073709551615})");
  auto text = dump(to_ordered_json(h));
  // The start is enough to tell the two orders apart: declaration order begins with `id`, byte
  // order with `address`.
  EXPECT_TRUE(text.starts_with(R"({"id":"h1","label":"db","address":"db.example","port":2222,"group_id")")) << text;
  for (const auto& form : {tree(h), text}) {
    auto back = read_text<WireHost>(form);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, h);
  }
}

TEST(WireHost, NullOptionalsReadAsAbsentAndAreLeftOut) {
  auto h = read_text<WireHost>(
      R"({"id":"h","label":"l","address":"a","port":1,"updated_at":0,"group_id":null,"startup_command":null,)"
      R"("ssh_config":{"password":null,"keepalive_interval":null}})");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_FALSE(h->group_id);
  EXPECT_FALSE(h->ssh_config.password);
  auto out = tree(*h);
  EXPECT_EQ(out.find("group_id"), std::string::npos);
  EXPECT_EQ(out.find("password"), std::string::npos);
  // Searches the whole text, so it also covers `startup_command` and `keepalive_interval`.
  EXPECT_EQ(out.find("null"), std::string::npos);
}

TEST(WireHost, ExtraRuleKeepsObjectsAndDropsEverythingElse) {
  // The values go in as raw JSON, so "x" keeps its quotes. {} is an object yet ends like the
  // others, because an empty map is not written.
  for (std::string_view extra : {"null", "[]", "\"x\"", "5", "true", "{}"}) {
    auto h = read_text<WireHost>(
        fmt::format(R"({{"id":"h","label":"l","address":"a","port":1,"updated_at":0,"extra":{}}})", extra));
    ASSERT_TRUE(h) << extra << ": " << h.error().message;
    EXPECT_TRUE(h->extra.empty()) << extra;
    EXPECT_EQ(tree(*h).find("extra"), std::string::npos) << extra;
  }
  // Unknown keys at the top level or in ssh_config are read past and dropped, not moved into extra.
  auto h = read_text<WireHost>(
      R"({"id":"h","label":"l","address":"a","port":1,"updated_at":0,"host_type":"mesh","createdAt":1,"groupId":"g",)"
      R"("ssh_config":{"user":"x"},"extra":{"host_type":"kestrune-mesh","nested":{"a":{"b":[null]}}}})");
  ASSERT_TRUE(h) << h.error().message;
  // The `groupId` in the input is an unknown key, not another spelling of `group_id`.
  EXPECT_FALSE(h->group_id);
  EXPECT_EQ(h->ssh_config.username, "");
  // The null inside `nested` stays: values in `extra` are kept unchanged, and only absent optional
  // members are left out.
  EXPECT_EQ(tree(*h),
            R"({"address":"a","extra":{"host_type":"kestrune-mesh","nested":{"a":{"b":[null]}}},"id":"h","label":"l",)"
            R"("notes":"","os":"linux","port":1,"ssh_config":{"port":22,"username":""},"tags":[],"updated_at":0})");
}

TEST(WireHost, SshConfigForms) {
  // Varies only the `ssh_config` value inside an otherwise valid host, so a refusal can come only
  // from it. Doubled braces are literal to fmt; the single pair takes the value.
  auto read_sc = [](std::string_view sc) {
    return read_text<WireHost>(
        fmt::format(R"({{"id":"h","label":"l","address":"a","port":1,"updated_at":0,"ssh_config":{}}})", sc));
  };
  EXPECT_EQ(read_sc("null").value().ssh_config, WireSshConfig{});
  // Six elements in field order: the nulls at index 3 and 4 leave the private key and passphrase
  // unset, and 15 is the keepalive interval.
  auto positional = read_sc(R"([2200,"u","p",null,null,15])");
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->ssh_config,
            (WireSshConfig{.port = 2200, .username = "u", .password = "p", .keepalive_interval = 15}));
  // A repeated key inside ssh_config keeps its last value, even in parsed text.
  EXPECT_EQ(read_sc(R"({"port":1,"port":2})").value().ssh_config.port, 2);
  // The first input is a JSON string whose content looks like an object; it is not parsed a second
  // time.
  for (std::string_view bad : {R"("{\"port\":22}")", "true", "7"}) {
    auto r = read_sc(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("expected struct WireSshConfig"), std::string::npos) << r.error().message;
  }
  EXPECT_FALSE(read_sc(R"([22,"u"])"));  // optional members have no default in this form
  // Seven elements, one more than the record has fields.
  EXPECT_FALSE(read_sc(R"([22,"u",null,null,null,null,1])"));
}

// One input and the complete message expected for it. The views point at string literals, so
// nothing has to own the text.
struct Refusal {
  std::string_view json;
  std::string_view error;
};

TEST(WireHost, RefusalsNameTheFault) {
  // The first input lacks both `label` and `updated_at`; `label` is named because it is read
  // first. 2147483648 is one above the largest 32-bit signed value. The fault inside `ssh_config`
  // comes out with the inner message unchanged.
  const Refusal cases[] = {
      {R"({"id":"h","address":"a","port":1})", "missing field `label`"},
      {R"({"id":"h","label":"l","address":"a","port":1})", "missing field `updated_at`"},
      {R"({"id":"h","id":"i","label":"l","address":"a","port":1,"updated_at":0})", "duplicate field `id`"},
      {R"({"id":"h","label":"l","address":"a","port":2147483648,"updated_at":0})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"h","label":"l","address":"a","port":22.5,"updated_at":0})",
       "invalid type: floating point `22.5`, expected i32"},
      {R"({"id":"h","label":"l","address":"a","port":1,"updated_at":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"h","label":"l","address":"a","port":1,"updated_at":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"id":"h","label":"l","address":"a","port":1,"updated_at":0,"tags":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"h","label":"l","address":"a","port":1,"updated_at":0,"tags":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"h","label":"l","address":"a","port":1,"updated_at":0,"notes":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"h","label":"l","address":"a","port":1,"updated_at":0,"ssh_config":{"port":"22"}})",
       "invalid type: string \"22\", expected i32"},
      {R"("host")", "invalid type: string \"host\", expected struct WireHost"},
      {R"(["h","l","a",1])", "invalid length 4, expected struct WireHost with 14 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_text<WireHost>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
}

TEST(WireHost, PositionalFormAndAlreadyParsedValues) {
  auto h =
      read_text<WireHost>(R"(["h","l","a",70000,null,"i",["t"],"n","linux",null,"cmd",{"username":"u"},{"k":1},9])");
  ASSERT_TRUE(h) << h.error().message;
  // 70000 passes because the port is held to the range of a 32-bit signed integer, not to that of
  // a TCP port.
  EXPECT_EQ(h->port, 70000);
  EXPECT_EQ(h->identity_id, "i");
  EXPECT_EQ(h->startup_command, "cmd");
  EXPECT_EQ(h->ssh_config.username, "u");
  EXPECT_EQ(h->extra.at("k"), 1);
  EXPECT_EQ(h->updated_at, 9u);
  // Fifteen elements for fourteen fields: the surplus one is refused, not ignored.
  EXPECT_FALSE(read_text<WireHost>(R"(["h","l","a",1,null,null,[],"","linux",null,null,null,{},9,0])"));

  // A value parsed elsewhere holds each key once (the last one): it reads without complaint.
  Json v = Json::parse(R"({"id":"first","id":"last","label":"l","address":"a","port":1,"updated_at":0})");
  // This call runs without the RepeatScope that read_text sets up, so the repeat of `id` goes
  // unnoticed.
  EXPECT_EQ(json::decode<WireHost>(v).value().id, "last");
}

}  // namespace
}  // namespace kt::wire
