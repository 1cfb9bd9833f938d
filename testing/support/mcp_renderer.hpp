// ScriptedRenderer: stands in for the interface's side of the MCP relay in tests. It records
// every "mcp_request" payload and answers it at once through the bridge with what `answer`
// returns for it (nothing: no answer, so the call times out). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/mcp/mcp_bridge.hpp"

namespace kt::testing {

class ScriptedRenderer {
 public:
  using Answer = std::function<std::optional<RendererReply>(const nlohmann::json& request)>;

  explicit ScriptedRenderer(std::shared_ptr<Bridge> bridge, Answer answer = {})
      : bridge_(std::move(bridge)), answer_(std::move(answer)) {}

  void set_answer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }

  Bridge::Emit emit() {
    return [this](const nlohmann::json& payload) -> Status {
      Answer a;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(payload);
        a = answer_;
      }
      if (a) {
        if (auto r = a(payload)) bridge_->reply(payload["request_id"].get<std::string>(), std::move(*r));
      }
      return ok();
    };
  }

  std::vector<nlohmann::json> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<Bridge> bridge_;
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<nlohmann::json> requests_;
};

}  // namespace kt::testing
