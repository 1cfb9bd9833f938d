// The control route family: lets a test that runs the stand-in as a separate program (the
// end-to-end tests, scripts/run) script replies and read the request log over HTTPS, under
// the path prefix "/__standin/". In-process tests call Backend and the families directly.
#pragma once

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"

namespace kt::standin {

// Routes:
//   GET  /__standin/requests                 -> [{method, host, target, headers, body}]
//   POST /__standin/clear                    -> empties the request log
//   POST /__standin/script  {method, path, replies:[{status, json|body, headers, delay_ms, chunked,
//                                                     declared_length, reset}]}
//   POST /__standin/accounts {tolven_id, email, name, region_host?, credits?, membership?}
//   POST /__standin/code     {email}                       -> {"code"}
//   POST /__standin/sso_token {email, host, code_challenge?} -> {"token"}
//   POST /__standin/session  {email}                       -> {"session_id"}
//   POST /__standin/expire   {session_id}
void install_control_routes(Backend& backend, AuthRoutes& auth);

}  // namespace kt::standin
