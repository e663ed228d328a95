#include "brightloom/ai/provider_url.h"

#include <cctype>

#include "brightloom/base/loose.h"

namespace brightloom {
namespace {

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string_view user_info_of(std::string_view netloc) {
  auto at = netloc.rfind('@');
  return at == std::string_view::npos ? std::string_view() : netloc.substr(0, at);
}

}  // namespace

ProviderUrl split_provider_url(std::string_view url) {
  ProviderUrl out;
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && valid_scheme(rest.substr(0, colon))) {
    out.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?#");
    out.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    out.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    out.query = std::string(rest.substr(question + 1));
    out.has_query = true;
    rest = rest.substr(0, question);
  }
  out.path = std::string(rest);
  return out;
}

std::string ProviderUrl::hostname() const {
  std::string_view host = netloc;
  auto at = host.rfind('@');
  if (at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return loose::lower(host);
}

bool ProviderUrl::has_credentials() const {
  if (netloc.find('@') == std::string::npos) return false;
  std::string_view info = user_info_of(netloc);
  auto colon = info.find(':');
  std::string_view user = info.substr(0, colon);
  std::string_view password = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
  return !user.empty() || !password.empty();
}

std::string ProviderUrl::compose() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!netloc.empty() || !scheme.empty()) out += "//" + netloc;
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

}  // namespace brightloom
