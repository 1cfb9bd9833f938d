#include "app/shell/push_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kt::shell {
namespace {

// The arguments as GLib prints them with their types, or "text" when the payload must go as text.
std::string printed(std::string_view json, std::size_t min_lifted = 6) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  const PushShape shape = add_push_value(&b, json, min_lifted);
  GVariant* v = g_variant_ref_sink(g_variant_builder_end(&b));
  gchar* s = g_variant_print(v, TRUE);
  std::string out(s);
  g_free(s);
  g_variant_unref(v);
  if (shape == PushShape::Text) return out == "@a{sv} {}" ? "text" : "text, but added " + out;
  EXPECT_EQ(shape == PushShape::Value, out.starts_with("{'v'")) << out;
  return out;
}

TEST(PushValue, StringsGoAsValuesAndObjectsKeepTheirTextAroundTheLiftedString) {
  struct Case {
    std::string json, expected;
  };
  const std::vector<Case> cases = {
      {R"("plain")", "{'v': <'plain'>}"},
      {R"( "a\"b\\c\n\u001b[0m\u00e9\ud83d\ude00" )", "{'v': <'a\"b\\\\c\\n\\u001b[0m\u00e9\U0001F600'>}"},
      {R"("")", "{'v': <''>}"},
      // The longest string member is written as 0 in the text, which keeps every member in order.
      {R"({"sessionId":"s1","event":"pty_data","data":"x\ty\u00e9z"})",
       R"({'j': <'{"sessionId":"s1","event":"pty_data","data":0}'>, 'n': <'data'>, 'v': <'x\ty)"
       "\u00e9z'>}"},
      {R"( { "a" : "long one" , "n":[1,{"b":"long two"}], "t":true } )",
       R"({'j': <'{ "a" : 0 , "n":[1,{"b":"long two"}], "t":true }'>, 'n': <'a'>, 'v': <'long one'>})"},
      {R"({"a":"long one","b":"longer two"})", R"({'j': <'{"a":"long one","b":0}'>, 'n': <'b'>, 'v': <'longer two'>})"},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.json), c.expected) << c.json;
}

TEST(PushValue, AnythingElseGoesAsText) {
  // WebKit refuses booleans, null and arrays as arguments and numbers gain nothing; a NUL
  // cannot be in a GLib string; a lifted name that repeats, or __proto__, would be put back
  // differently from how the page reads the text; only top-level members are lifted.
  for (std::string json : {"true", "null", "[\"long string\"]", "12345", R"({"a":"abc","b":[1]})",
                           R"({"n":{"deep":"long string"}})", R"("a\u0000b")", R"({"a":"long\u0000 string"})",
                           R"({"a":"long string","a":"again long"})", R"({"a":"long string","a":1})",
                           R"({"__proto__":"long string"})", "{\"a\":", "\"unterminated"})
    EXPECT_EQ(printed(json), "text") << json;
  // An object below the size to lift goes as text as a whole.
  EXPECT_EQ(printed(R"({"a":"long string"})", 64), "text");
}

GVariant* push_args(std::string_view target, std::string_view json) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "k", g_variant_new_string(std::string(target).c_str()));
  EXPECT_NE(add_push_value(&b, json, 6), PushShape::Text) << json;
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

TEST(PushValue, PushesInARowGoInOneCallEachUnderItsIndex) {
  std::vector<GVariant*> pushes = {push_args("a", R"("first")"),
                                   push_args("b", R"({"id":"s1","data":"second"})"),
                                   push_args("c", R"("third")")};
  GVariant* group = g_variant_ref_sink(group_push_args(pushes));
  // Members in the order of the pushes (the page reads them by name, so order does not matter).
  auto member = [&](const char* name) {
    GVariant* v = g_variant_lookup_value(group, name, G_VARIANT_TYPE_STRING);
    std::string out = v ? g_variant_get_string(v, nullptr) : "<absent>";
    if (v) g_variant_unref(v);
    return out;
  };
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"k0", "a"}, {"j0", ""}, {"n0", ""}, {"v0", "first"},
      {"k1", "b"}, {"j1", R"({"id":"s1","data":0})"}, {"n1", "data"}, {"v1", "second"},
      {"k2", "c"}, {"j2", ""}, {"n2", ""}, {"v2", "third"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(member(name), value) << name;
  EXPECT_EQ(g_variant_n_children(group), expected.size());
  g_variant_unref(group);
  for (GVariant* p : pushes) g_variant_unref(p);

  EXPECT_EQ(group_push_body(3),
            "const P = window.__KT_PUSH__; if (P) { P.item(k0, j0, n0, v0); P.item(k1, j1, n1, v1);"
            " P.item(k2, j2, n2, v2); }");
  EXPECT_EQ(group_push_body(1), "");
  EXPECT_EQ(group_push_body(kMaxPushGroup + 1), "");
}

}  // namespace
}  // namespace kt::shell
