// The records of the share API and of the share commands: the page's create arguments
// (camelCase, read strictly), the request bodies the broker writes (snake_case, every key in
// its order) and the replies it reads (unknown keys ignored, optional keys defaulted). Plain
// data; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt::share {

// The argument `args` of share_create.
struct CreateShareArgs {
  std::string session_label;
  std::string host_label;
  std::string password;  // user data: passed on unchanged, never logged
  std::vector<std::string> allowed_emails;
  std::vector<std::string> allowed_email_suffixes;
  bool allow_input = false;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

// Object form with camelCase keys, or the positional array of the eight values.
Result<CreateShareArgs> read_create_args(const json::Json& v);

struct CreateShareRequest {
  std::string session_label;
  std::string host_label;
  std::string password;
  std::vector<std::string> allowed_emails;
  std::vector<std::string> allowed_email_suffixes;
  bool allow_input = false;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;

  static CreateShareRequest from(const CreateShareArgs& a);
};
json::OrderedJson to_json(const CreateShareRequest& r);

struct CreateShareResponse {
  std::string share_token;
  std::string share_url;
  std::string publisher_token;
  std::string ws_url;
};
Result<CreateShareResponse> read_create_response(const json::Json& v);
json::OrderedJson to_json(const CreateShareResponse& r);

struct ShareSummary {
  std::string share_token;
  std::string share_url;
  std::string session_label;
  std::string host_label;
  bool allow_input = false;
  std::int64_t created_at = 0;
  bool publisher_online = false;
};
Result<ShareSummary> read_summary(const json::Json& v);
json::OrderedJson to_json(const ShareSummary& s);

// The `data` of the list reply: {"shares": [...]}.
Result<std::vector<ShareSummary>> read_list_response(const json::Json& v);

}  // namespace kt::share
