/*
 * Converts the share records between JSON and plain structs. The page's camelCase arguments go
 * through read_create_args, then CreateShareRequest::from, then to_json, which writes the
 * snake_case request body. Replies take the opposite path: the read_ functions turn JSON into
 * structs, and to_json can write those out again. No function keeps state, and a failed read
 * returns an error in place of a partly filled record.
 */
#include "app/services/share/share_records.hpp"

#include "kt/json_fields.hpp"

namespace kt::share {

namespace {

using json::Json;
using json::OrderedJson;
using json::Record;

// The same order as the reads in read_create_args and the members of CreateShareArgs; keep the
// three in step, because the arguments may also arrive as a positional array.
constexpr std::string_view kArgFields[] = {"sessionLabel",         "hostLabel",  "password", "allowedEmails",
                                           "allowedEmailSuffixes", "allowInput", "cols",     "rows"};
constexpr std::string_view kResponseFields[] = {"share_token", "share_url", "publisher_token", "ws_url"};
constexpr std::string_view kSummaryFields[] = {"share_token", "host_label", "session_label", "share_url",
                                               "allow_input", "created_at", "publisher_online"};
constexpr std::string_view kListFields[] = {"shares"};

}  // namespace

Result<CreateShareArgs> read_create_args(const Json& v) {
  CreateShareArgs a;
  // The reads below return nothing to check here. A missing or badly typed value surfaces at
  // finish(), so `a` must not be used before that call has succeeded.
  json::FieldReader f(TRY(json::FieldReader::open(v, "CreateShareArgs", kArgFields)));
  f.required("sessionLabel", a.session_label);
  f.required("hostLabel", a.host_label);
  f.required("password", a.password);
  f.defaulted("allowedEmails", a.allowed_emails);
  f.defaulted("allowedEmailSuffixes", a.allowed_email_suffixes);
  f.defaulted("allowInput", a.allow_input);
  f.required("cols", a.cols);
  f.required("rows", a.rows);
  TRY(f.finish());
  return a;
}

CreateShareRequest CreateShareRequest::from(const CreateShareArgs& a) {
  // Positional initialisation: the values must follow the member order of CreateShareRequest.
  // Swapping two strings, or cols and rows, would still compile and send the wrong values.
  return CreateShareRequest{a.session_label, a.host_label, a.password, a.allowed_emails, a.allowed_email_suffixes,
                            a.allow_input,   a.cols,       a.rows};
}

OrderedJson to_json(const CreateShareRequest& r) {
  // An ordered object keeps keys in insertion order, so the order of these assignments is the
  // order of the body.
  OrderedJson o = OrderedJson::object();
  o["session_label"] = r.session_label;
  o["host_label"] = r.host_label;
  o["password"] = r.password;
  o["allowed_emails"] = r.allowed_emails;
  o["allowed_email_suffixes"] = r.allowed_email_suffixes;
  o["allow_input"] = r.allow_input;
  o["cols"] = r.cols;
  o["rows"] = r.rows;
  return o;
}

Result<CreateShareResponse> read_create_response(const Json& v) {
  // All four strings are required; the first one that cannot be read ends the function with its
  // error.
  auto r = TRY(Record::open(v, "CreateShareResponse", kResponseFields));
  CreateShareResponse out;
  out.share_token = TRY(r.get<std::string>("share_token"));
  out.share_url = TRY(r.get<std::string>("share_url"));
  out.publisher_token = TRY(r.get<std::string>("publisher_token"));
  out.ws_url = TRY(r.get<std::string>("ws_url"));
  return out;
}

OrderedJson to_json(const CreateShareResponse& r) {
  OrderedJson o = OrderedJson::object();
  o["share_token"] = r.share_token;
  o["share_url"] = r.share_url;
  o["publisher_token"] = r.publisher_token;
  o["ws_url"] = r.ws_url;
  return o;
}

Result<ShareSummary> read_summary(const Json& v) {
  auto r = TRY(Record::open(v, "ShareSummary", kSummaryFields));
  ShareSummary s;
  // Only the token and the URL are required. A summary without the other keys still reads, with
  // empty labels, false flags and created_at 0.
  s.share_token = TRY(r.get<std::string>("share_token"));
  s.share_url = TRY(r.get<std::string>("share_url"));
  s.session_label = TRY(r.get_or<std::string>("session_label", ""));
  s.host_label = TRY(r.get_or<std::string>("host_label", ""));
  s.allow_input = TRY(r.get_or<bool>("allow_input", false));
  s.created_at = TRY(r.get_or<std::int64_t>("created_at", 0));
  s.publisher_online = TRY(r.get_or<bool>("publisher_online", false));
  return s;
}

OrderedJson to_json(const ShareSummary& s) {
  OrderedJson o = OrderedJson::object();
  o["share_token"] = s.share_token;
  o["share_url"] = s.share_url;
  o["session_label"] = s.session_label;
  o["host_label"] = s.host_label;
  o["allow_input"] = s.allow_input;
  o["created_at"] = s.created_at;
  o["publisher_online"] = s.publisher_online;
  return o;
}

Result<std::vector<ShareSummary>> read_list_response(const Json& v) {
  auto r = TRY(Record::open(v, "ListSharesResponse", kListFields));
  const Json* shares = r.find("shares");
  // A missing list is an error, unlike an empty one: {"shares": []} gives an empty vector.
  if (!shares) return fail(Record::missing_field("shares"));
  if (!shares->is_array()) return fail(json::invalid_type(*shares, "a sequence"));
  std::vector<ShareSummary> out;
  out.reserve(shares->size());
  // One unreadable entry fails the whole list; entries are not skipped.
  for (const auto& e : *shares) out.push_back(TRY(read_summary(e)));
  return out;
}

}  // namespace kt::share
