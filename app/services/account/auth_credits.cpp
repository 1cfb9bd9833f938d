/*
 * Serves the account's credits and membership from what AuthService holds, then refreshes them in
 * the background. auth_get_credits builds its reply before spawning the fetch, so fresh values
 * reach the UI through the auth:creditsUpdated event, not through that reply. The fetched result
 * is stored only if the session generation it was requested for is still current.
 */
#include "app/services/account/auth_credits.hpp"

#include <limits>

#include "app/env/qm_http_client.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/account/auth_service.hpp"
#include "logger_qm.hpp"

namespace kt {

Result<std::pair<std::int64_t, std::string>> fetch_credits_from_api(const SessionRequest& ctx) {
  QMHttpClientOptions o;
  o.session = ctx;
  o.headers = std::map<std::string, std::string>{{"Cookie", ctx.cookie}, {"KS-Channel", "stable"}};
  o.max_retries = 2;
  QMHttpClient client(std::move(o));
  if (auto r = client.get(service_origin() + "/api/talkwave/benefits"); !r) return fail(r.error().to_string());
  LOG_INFO("[Auth] fetch_credits_from_api status:{}", client.status());
  auto v = client.data_as_json();
  if (!v) return std::unexpected(v.error());
  // These defaults stand when the reply lacks a field or has it in another type, so a missing
  // balance reads as 0 and not as an error.
  std::int64_t credits = 0;
  std::string membership = "free";
  if (v->is_object()) {
    auto data = v->find("data");
    if (data != v->end() && data->is_object()) {
      if (auto credit = data->find("credit"); credit != data->end() && credit->is_object()) {
        if (auto bal = credit->find("balance"); bal != credit->end() && bal->is_number_integer()) {
          // The JSON library stores parsed non-negative integers as unsigned, so the range is
          // checked before the cast: 9223372036854775808 is one too large and leaves credits at 0.
          if (!bal->is_number_unsigned())
            credits = bal->get<std::int64_t>();
          else if (bal->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            credits = static_cast<std::int64_t>(bal->get<std::uint64_t>());
        }
      }
      if (auto m = data->find("membership_type"); m != data->end() && m->is_string()) {
        const auto& text = m->get_ref<const std::string&>();
        // An oversized membership_type fails the whole fetch, so a balance already read is
        // discarded too.
        if (text.size() > kMaxMembershipTypeBytes) {
          auto refused = fmt::format("The benefits reply's membership_type is {} bytes, at most {}.", text.size(),
                                     kMaxMembershipTypeBytes);
          LOG_WARN("[Auth] fetch_credits_from_api refused: {}", refused);
          return fail(std::move(refused));
        }
        membership = text;
      }
    }
  }
  return std::make_pair(credits, membership);
}

nlohmann::json auth_get_credits(const std::shared_ptr<AuthService>& auth) {
  auto credits = auth->get_credits();
  auto membership = auth->get_membership_type();
  // A value the service does not hold is sent as JSON null, which keeps unknown credits distinct
  // from 0.
  nlohmann::json reply = {{"credits", credits ? nlohmann::json(*credits) : nlohmann::json()},
                          {"membershipType", membership ? nlohmann::json(*membership) : nlohmann::json()}};
  if (auto ctx = auth->request_context()) {
    // The task owns copies of the service pointer and the context, since it may outlive this call.
    auth->spawn([auth, ctx = *ctx] {
      auto fetched = fetch_credits_from_api(ctx);
      if (!fetched) return;
      // Held from the generation check through the emit, so an account change under the same lock
      // cannot slip in between.
      std::lock_guard account(auth->account_change_lock());
      if (!auth->is_current_generation(ctx.generation)) return;
      auth->set_credits_info(fetched->first, fetched->second);
      if (auto h = auth->app_handle(); h && h->shell)
        h->shell->events().emit("auth:creditsUpdated",
                                {{"credits", fetched->first}, {"membershipType", fetched->second}});
      LOG_INFO("[Auth] auth_get_credits refreshed credits:{} membership:{}", fetched->first, fetched->second);
    });
  }
  return reply;
}

}  // namespace kt
