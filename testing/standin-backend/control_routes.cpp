/*
 * Turns HTTP requests into direct calls on the Backend and AuthRoutes objects, so that another
 * process can steer them. The handlers keep no state of their own but hold on to both objects,
 * which must therefore outlive the routes. Scripted replies pass through reply_from, which maps a
 * JSON description onto a Reply and fills in defaults for what is left out.
 */
#include "testing/standin-backend/control_routes.hpp"

namespace kt::standin {
namespace {

using nlohmann::json;

Reply reply_from(const json& j) {
  Reply r;
  r.status = j.value("status", 200);
  // "json" wins over "body": {"json":{"a":1},"body":"x"} sends {"a":1}, and content_type is then
  // not read at all.
  if (j.contains("json")) {
    r.body = j["json"].dump();
  } else {
    r.body = j.value("body", std::string());
    r.content_type = j.value("content_type", std::string("text/plain"));
  }
  if (j.contains("headers"))
    for (const auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.chunked = j.value("chunked", false);
  // Set only on request and never compared with the body, so a script can announce a length that
  // differs from what is sent.
  if (j.contains("declared_length")) r.declared_length = j["declared_length"].get<std::size_t>();
  r.reset = j.value("reset", false);
  return r;
}

}  // namespace

void install_control_routes(Backend& b, AuthRoutes& auth) {
  Backend* backend = &b;
  b.on("GET", "/__standin/requests", [backend](const Request&) {
    json out = json::array();
    for (const auto& r : backend->requests()) {
      // Control calls are left out, so a test that polls the log does not find its own polling in
      // it.
      if (r.path.starts_with("/__standin/")) continue;
      json headers = json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back(
          {{"method", r.method}, {"host", r.host}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
    }
    return Reply::json(200, out);
  });
  b.on("POST", "/__standin/clear", [backend](const Request&) {
    backend->clear_log();
    return Reply::json(200, json::object());
  });
  b.on("POST", "/__standin/script", [backend](const Request& r) {
    json j = r.json();
    if (!j.is_object()) return Reply::json(400, {{"message", "expected an object"}});
    std::vector<Reply> replies;
    // Every entry is converted before script() is called, so one with a wrongly typed field throws
    // before anything has been scripted.
    for (const auto& rep : j.value("replies", json::array())) replies.push_back(reply_from(rep));
    backend->script(j.value("method", std::string("GET")), j.value("path", std::string()), std::move(replies));
    return Reply::json(200, json::object());
  });
  b.on("POST", "/__standin/accounts", [&auth](const Request& r) {
    json j = r.json();
    Account a;
    a.tolven_id = j.value("tolven_id", std::string());
    a.email = j.value("email", std::string());
    a.name = j.value("name", std::string());
    // A null region_host is accepted and leaves the Account's default. The fields read with
    // value() accept absence but throw on null or another wrong type.
    if (j.contains("region_host") && j["region_host"].is_string()) a.region_host = j["region_host"].get<std::string>();
    a.credits = j.value("credits", std::int64_t{100});
    a.membership = j.value("membership", std::string("free"));
    auth.add_account(a);
    return Reply::json(200, json::object());
  });
  b.on("POST", "/__standin/code", [&auth](const Request& r) {
    return Reply::json(200, {{"code", auth.issue_code(r.json().value("email", std::string()))}});
  });
  b.on("POST", "/__standin/sso_token", [&auth](const Request& r) {
    json j = r.json();
    // An absent or null code_challenge stays nullopt, which keeps it distinct from an empty
    // challenge.
    std::optional<std::string> challenge;
    if (j.contains("code_challenge") && j["code_challenge"].is_string())
      challenge = j["code_challenge"].get<std::string>();
    return Reply::json(
        200,
        {{"token", auth.issue_sso_token(j.value("email", std::string()), j.value("host", std::string()), challenge)}});
  });
  b.on("POST", "/__standin/session", [&auth](const Request& r) {
    return Reply::json(200, {{"session_id", auth.create_session(r.json().value("email", std::string()))}});
  });
  b.on("POST", "/__standin/expire", [&auth](const Request& r) {
    auth.expire_session(r.json().value("session_id", std::string()));
    return Reply::json(200, json::object());
  });
}

}  // namespace kt::standin
