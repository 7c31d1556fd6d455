/*
 * Answers requests for the application's own scheme from a resource built into the program.
 * register_page_scheme installs serve on a web context, and must run before a view of that context
 * loads the page. serve replies with the page and its content policy, or hands the request to
 * refuse.
 */
#include "shell/page_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "lib/logging.h"
#include "shell/glib_ptr.h"

namespace velarin::app::shell {

namespace {

void refuse(WebKitURISchemeRequest* request) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not part of the application"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Every path finishes the request exactly once; an unfinished one would leave the load hanging.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_page_uri(uri)) {
    refuse(request);
    return;
  }
  // Stored compressed; GLib hands it back inflated.
  GBytesPtr page(g_resources_lookup_data(kPageResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  if (!page) {
    refuse(request);
    return;
  }
  const auto size = static_cast<gint64>(g_bytes_get_size(page.get()));
  // The stream keeps its own reference to the bytes, so page may be released on return.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(page.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// An exact match: kPageUri with ?x=1 or #top added is not the page. Callers test for null first,
// since a string_view cannot be built from it.
bool is_page_uri(std::string_view uri) {
  return uri == kPageUri;
}

void register_page_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
}

}  // namespace velarin::app::shell
