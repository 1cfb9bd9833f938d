#include "app/dispatch/app_state.hpp"

namespace kt {

bool ActiveShares::insert(const std::string& token) {
  std::lock_guard lk(mu_);
  return tokens_.insert(token).second;
}

bool ActiveShares::erase(const std::string& token) {
  std::lock_guard lk(mu_);
  return tokens_.erase(token) > 0;
}

std::vector<std::string> ActiveShares::snapshot() const {
  std::lock_guard lk(mu_);
  return {tokens_.begin(), tokens_.end()};
}

}  // namespace kt
