#pragma once
// Which proxy a request goes through, from the environment, by one rule for
// every request this program makes (libcurl's own reading of the variables
// is switched off, as it differs by letter case and scheme):
//
// - An https URL uses https_proxy, else HTTPS_PROXY; an http URL uses
//   http_proxy, else HTTP_PROXY (HTTP_PROXY is ignored when REQUEST_METHOD is
//   set, as in a CGI program, where a client's "Proxy:" header arrives as
//   HTTP_PROXY). Either falls back to all_proxy, else ALL_PROXY. An empty
//   variable counts as unset; a proxy without a scheme is an http:// one.
// - no_proxy, else NO_PROXY, lists hosts reached directly, separated by commas
//   or blanks: "*" (everything), a domain ("example.com" or ".example.com":
//   that host and every host below it), an IP address, or an IP range in CIDR
//   form ("10.0.0.0/8"). A port after an entry is ignored.
// - "localhost", names below ".localhost" and loopback addresses are always
//   reached directly: a proxy elsewhere cannot reach this machine's services.

#include <chrono>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace nimbrel::http {

struct ProxyChoice {
  std::string url;     ///< the proxy URL as given (may hold credentials); empty: direct
  std::string source;  ///< the variable it came from ("HTTPS_PROXY"); empty: direct
  std::string reason;  ///< why a request goes direct: "not set", "NO_PROXY", "loopback"
};

/// The proxy for a request to `url` under the rule above.
ProxyChoice ProxyFor(std::string_view url);

/// True when `host` (a name or an IP address, without brackets or port)
/// matches the NO_PROXY-style list.
bool MatchesNoProxy(std::string_view host, std::string_view list);

/// Sets the proxy options of a libcurl handle to `choice` (direct when its
/// url is empty) and the CA settings for an https proxy (for this layer).
void ApplyProxy(void* curlHandle, const ProxyChoice& choice);

/// A transport failure's text with the proxy named, when one was used: a
/// proxy that is down must not read as the server being down.
std::string WithProxyNamed(const ProxyChoice& choice, bool couldNotConnect, std::string cause);

/// The CA bundle a request trusts: SSL_CERT_FILE or SSL_CERT_DIR when set,
/// else the one built into libcurl, with where it came from
/// ("/etc/ssl/certs/ca-certificates.crt (system default)").
std::string TrustedCAText();

/// The issuer of the certificate that the server of an https `url` presents,
/// reached the way requests reach it (proxy included) but without checking
/// the certificate: what to show when verification fails, since an
/// intercepting proxy shows up as an unknown issuer.
Result<std::string> PresentedCertificateIssuer(std::string_view url, std::chrono::milliseconds timeout);

}  // namespace nimbrel::http
