// Development-only switches. DEV_MOCK_AUTH=1 is honoured only in builds configured with
// KT_DEV_MOCK_AUTH (off by default); a release build ignores the variable.
#pragma once

namespace kt::env {

bool dev_mock_auth();

}  // namespace kt::env
