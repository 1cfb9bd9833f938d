// The AI-services token (kvt): probed, minted and re-minted for the coding agent. The token
// lives in AuthService (and session.json); these are the free parts of its logic.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "app/services/account/auth_service.hpp"

namespace kt {

inline constexpr auto kKvtProbeValidity = std::chrono::seconds(1800);
inline constexpr auto kFreshLoginPromptInterval = std::chrono::seconds(600);

// The token of a token/create reply, or why there is none.
KvtResult classify_mint_response(std::uint16_t status, std::string_view body);
// Starts ensure_kvt_token in the background (after a login); never waited for.
void spawn_post_login_kvt_mint(const std::shared_ptr<AuthService>& auth);

}  // namespace kt
