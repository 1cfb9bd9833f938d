/*
 * Checks the policy and rotation decoders through read_text, which also lets them see repeated
 * keys, and checks the policy's writer by its exact text.
 */
#include "app/models/wire/vault_status.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

TEST(CoveragePolicy, ReadsBothFormsAndWritesCompactInMemberOrder) {
  // The keys come in another order than the written form and `x` is unknown: input order is
  // irrelevant and unknown keys are skipped.
  auto active = read_text<CoveragePolicy>(R"({"state":"active","enabled":["commands-e2ee-1"],"revision":1,"x":{}})");
  ASSERT_TRUE(active) << active.error().message;
  EXPECT_TRUE(active->active());
  EXPECT_EQ(dump(to_ordered_json(*active)), R"({"revision":1,"enabled":["commands-e2ee-1"],"state":"active"})");
  EXPECT_EQ(read_text<CoveragePolicy>(R"([1,["commands-e2ee-1"],"active"])").value(), *active);
  EXPECT_FALSE(CoveragePolicy::disabled().active());
  EXPECT_EQ(dump(to_ordered_json(CoveragePolicy::disabled())), R"({"revision":0,"enabled":[],"state":"disabled"})");
  EXPECT_EQ(read_text<CoveragePolicy>(R"({"revision":1,"enabled":[]})").error().message, "missing field `state`");
  // Both values are the same, yet the repeat alone is enough to refuse the record.
  EXPECT_EQ(read_text<CoveragePolicy>(R"({"revision":1,"revision":1,"enabled":[],"state":"s"})").error().message,
            "duplicate field `revision`");
}

TEST(CloudRotation, DefaultsAndRefusals) {
  auto r = read_text<CloudRotation>(R"({"state":"rotating","label":"laptop","rotated_at":7,"extra":[1,2]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->rotating());
  EXPECT_EQ(r->label, "laptop");
  EXPECT_FALSE(r->last_transition);
  // A negative time is accepted because `at` is signed, and a null label reads as absent.
  auto t = read_text<CloudRotation>(R"({"last_transition":{"kind":"rotation","at":-1,"vault_id":"v","label":null}})");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->last_transition->at, -1);
  EXPECT_FALSE(t->last_transition->label);
  // Null or text does not stand in for a defaulted member, and a transition that is present needs
  // its required members: the last two inputs lack `at` and `kind`.
  for (std::string_view bad :
       {R"({"state":null})", R"({"rotated_at":null})", R"({"rotated_at":"5"})",
        R"({"last_transition":{"kind":"reset","vault_id":"v"}})", R"({"last_transition":{"at":1,"vault_id":"v"}})"})
    EXPECT_FALSE(read_text<CloudRotation>(bad)) << bad;
}

}  // namespace
}  // namespace kt::wire
