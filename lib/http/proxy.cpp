/*
 * Decides from the environment whether a URL is reached directly or through a proxy, and carries
 * that decision into libcurl and into error texts. ProxyFor splits the URL, picks a variable, then
 * checks for a loopback host and the exception list; the ProxyChoice it returns is what ApplyProxy
 * puts on a transfer handle and WithProxyNamed adds to a failure's cause. Two further functions
 * explain TLS failures by reporting the certificate issuer a server presents and the CA store in
 * use. The variables are read again on each call, and nothing is cached here.
 */
#include "lib/http/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/http/http.h"
#include "lib/strutil/strutil.h"

namespace nimbrel::http {
namespace {

// Unset and empty variables both come back as "", so callers need only one test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
};

UrlParts parts(std::string_view url) {
  UrlParts out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  // Without flags libcurl refuses a URL that has no scheme. Both fields then stay empty, and
  // ProxyFor goes on to all_proxy.
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
      out.scheme = strutil::ToLowerASCII(text);
      curl_free(text);
    }
    if (curl_url_get(u, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
      out.host = strutil::ToLowerASCII(text);
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  // inet_pton takes IPv6 only in bare form, so "[::1]" has to become "::1" before parseAddress
  // sees it.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6) and how many leading
// bits belong to the family's own address (IPv4: the last 32 of 128).
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

bool parseAddress(std::string_view text, Address& out) {
  std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.bytes.fill(0);
    out.bytes[10] = out.bytes[11] = 0xff;
    std::memcpy(out.bytes.data() + 12, &a4, 4);
    out.v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.bytes.data(), &a6, 16);
    out.v4 = false;
    return true;
  }
  return false;
}

bool inRange(const Address& addr, const Address& net, int bits) {
  if (addr.v4 != net.v4) return false;
  // The IPv4 part starts after 96 bits, so a /8 compares the first 104 bits of the mapped form.
  if (net.v4) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((addr.bytes[static_cast<std::size_t>(i)] & mask) != (net.bytes[static_cast<std::size_t>(i)] & mask))
      return false;
  }
  return true;
}

// Compares names as they are, so the host must already be in lower case, as parts() leaves it.
bool isLoopback(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  Address a, net;
  if (!parseAddress(host, a)) return false;
  if (a.v4) return parseAddress("127.0.0.0", net) && inRange(a, net, 8);
  return parseAddress("::1", net) && inRange(a, net, 128);
}

// The first of the variables that is set and not empty.
std::pair<std::string, std::string> firstSet(std::initializer_list<const char*> names) {
  // The name is returned beside the value so that messages can tell the user which variable to
  // look at.
  for (const char* name : names) {
    std::string v = env(name);
    if (!v.empty()) return {v, name};
  }
  return {};
}

}  // namespace

bool MatchesNoProxy(std::string_view host, std::string_view list) {
  std::string h = strutil::ToLowerASCII(host);
  while (h.ends_with('.')) h.pop_back();
  Address addr;
  // Settles how the entries are compared: an IP host only by address or range, a name only as
  // text.
  const bool isIP = parseAddress(h, addr);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = strutil::ToLowerASCII(list.substr(i, end - i));
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // "[::1]:8080", "10.0.0.1:8080", "example.com:443": the port is ignored.
    if (entry.front() == '[') {
      // "[fd00::1]", "[fd00::1]:8080", "[fd00::]/8": a range after the bracket stays.
      auto close = entry.find(']');
      std::string rest = close == std::string::npos ? "" : entry.substr(close + 1);
      entry = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
      if (rest.starts_with('/')) entry += rest;
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one colon means a port follows. A bare IPv6 entry such as "fd00::1" has at least
      // two and is left whole.
      entry.resize(entry.find(':'));
    }
    if (isIP) {
      Address net;
      int bits = -1;
      std::string base = entry;
      if (auto slash = entry.find('/'); slash != std::string::npos) {
        base = entry.substr(0, slash);
        char* endp = nullptr;
        long b = std::strtol(entry.c_str() + slash + 1, &endp, 10);
        // A malformed prefix length, such as "/8x", drops this entry only; the rest of the list
        // still counts.
        if (endp == nullptr || *endp != '\0' || b < 0 || b > 128) continue;
        bits = static_cast<int>(b);
      }
      if (!parseAddress(base, net)) continue;
      // An entry without a slash must match in full, which is a /32 or a /128.
      if (bits < 0) bits = net.v4 ? 32 : 128;
      if (net.v4 && bits > 32) continue;
      if (inRange(addr, net, bits)) return true;
      continue;
    }
    while (entry.front() == '.' || entry.front() == '*') {
      entry.erase(0, 1);
      if (entry.empty()) break;
    }
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    // The dot before the suffix keeps whole labels: "example.com" covers "api.example.com" but not
    // "notexample.com".
    if (h == entry ||
        (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

ProxyChoice ProxyFor(std::string_view url) {
  ProxyChoice choice;
  UrlParts p = parts(url);
  std::pair<std::string, std::string> found;
  if (p.scheme == "https") {
    found = firstSet({"https_proxy", "HTTPS_PROXY"});
  } else if (p.scheme == "http") {
    found = firstSet({"http_proxy"});
    if (found.first.empty() && env("REQUEST_METHOD").empty()) found = firstSet({"HTTP_PROXY"});
  }
  // Also the only source for schemes other than http and https.
  if (found.first.empty()) found = firstSet({"all_proxy", "ALL_PROXY"});
  if (found.first.empty()) {
    choice.reason = "not set";
    return choice;
  }
  // Tested before the exception list, so a loopback host reports "loopback" even when no_proxy
  // names it too.
  if (isLoopback(p.host)) {
    choice.reason = "loopback";
    return choice;
  }
  auto [list, listVar] = firstSet({"no_proxy", "NO_PROXY"});
  if (!list.empty() && MatchesNoProxy(p.host, list)) {
    choice.reason = listVar;
    return choice;
  }
  choice.url = found.first.find("://") == std::string::npos ? "http://" + found.first : found.first;
  choice.source = found.second;
  return choice;
}

void ApplyProxy(void* curlHandle, const ProxyChoice& choice) {
  CURL* h = static_cast<CURL*>(curlHandle);
  // An empty proxy switches libcurl's own reading of the variables off.
  curl_easy_setopt(h, CURLOPT_PROXY, choice.url.c_str());
  if (choice.url.empty()) return;
  std::string caFile = env("SSL_CERT_FILE"), caDir = env("SSL_CERT_DIR");
  // These options concern the TLS connection to the proxy itself, not the one to the server.
  // libcurl copies the strings, so the locals may go out of scope.
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir.c_str());
}

std::string WithProxyNamed(const ProxyChoice& choice, bool couldNotConnect, std::string cause) {
  if (choice.url.empty()) return cause;
  // The proxy URL may hold a password, and this text ends up in messages.
  std::string proxy = RedactURL(choice.url);
  if (couldNotConnect)
    return fmt::format("cannot connect to the proxy {} (from {}): {}", proxy, choice.source, cause);
  return fmt::format("{} (through the proxy {} from {})", cause, proxy, choice.source);
}

Result<std::string> PresentedCertificateIssuer(std::string_view url, std::chrono::milliseconds timeout) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return Fail("cannot start a transfer");
  std::string target(url);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The transfer ends once the connection and its TLS handshake are done; no HTTP request follows.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // Only to read what the server presents: nothing is sent over this connection.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // Must be set before the transfer runs, or no certificate details are recorded.
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  ProxyChoice proxy = ProxyFor(url);
  ApplyProxy(h, proxy);
  CURLcode rc = curl_easy_perform(h);
  std::string issuer;
  if (rc == CURLE_OK) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr &&
        info->num_of_certs > 0) {
      // Entry 0 is the server's own certificate, and its details are a list of "name:value" lines.
      // The list belongs to the handle, so the issuer is copied before the clean-up.
      for (curl_slist* l = info->certinfo[0]; l != nullptr; l = l->next) {
        std::string_view line(l->data);
        if (line.starts_with("Issuer:")) issuer = std::string(strutil::TrimSpace(line.substr(7)));
      }
    }
  }
  curl_easy_cleanup(h);
  // errbuf is a local array and stays readable after the handle is gone. libcurl may leave it
  // empty, hence the general text as a fallback.
  if (rc != CURLE_OK)
    return Fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  if (issuer.empty()) return Fail("the server presented no certificate");
  return issuer;
}

std::string TrustedCAText() {
  // When both variables are set, only the file is named.
  if (std::string f = env("SSL_CERT_FILE"); !f.empty()) return f + " (from SSL_CERT_FILE)";
  if (std::string d = env("SSL_CERT_DIR"); !d.empty()) return d + " (from SSL_CERT_DIR)";
  std::string where;
  if (CURL* h = curl_easy_init(); h != nullptr) {
    char* path = nullptr;
    // The path belongs to libcurl, so it is copied before the handle is released. The directory is
    // asked for only when no bundle file is known.
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) where = path;
    if (where.empty() && curl_easy_getinfo(h, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr)
      where = path;
    curl_easy_cleanup(h);
  }
  return where.empty() ? "the TLS library's default (system default)" : where + " (system default)";
}

}  // namespace nimbrel::http
