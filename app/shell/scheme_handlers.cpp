// The app:// scheme handler (embedded assets with their content security policy) and the
// main view's navigation policy: only our own pages load; a link the user followed opens in
// the desktop's browser, anything else is refused and logged with its credentials redacted.
#include "app/main/deep_links.hpp"
#include "app/main/web_assets.hpp"
#include "app/shell/gtk_shell_internal.hpp"

namespace kt::shell {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view origin = config::kAppOrigin;
  std::string_view rest = uri.starts_with(origin) ? uri.substr(origin.size()) : std::string_view("/");
  auto r = lookup_asset(*impl->context->assets, rest, impl->context->config.csp);
  std::string body;
  std::string type;
  guint status = 200;
  std::optional<std::string> csp;
  if (r) {
    body = std::move(r->body);
    type = std::move(r->content_type);
    csp = std::move(r->csp);
  } else {
    status = 500;
    type = "text/plain";
    body = r.error().message;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  // Without the header copy, fetch() sees no content type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_page(uri) || g_str_equal(uri, "about:blank"))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The main view shows only our pages; a link the user followed opens in the desktop browser.
  bool user = webkit_navigation_action_is_user_gesture(action) ||
              webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (user && uri && impl->context->authority.check_open_url(uri)) {
    (void)impl->self->open_url(uri);
  } else {
    log_refused_navigation(uri ? uri : "");
  }
  return TRUE;
}

}  // namespace kt::shell
