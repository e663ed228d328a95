#pragma once
// The parts of an AI endpoint URL, split the lenient way a settings form needs: base URLs are
// typed or pasted by users, so nothing here rejects odd input; it only takes it apart and puts it
// back together. Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace brightloom {

struct ProviderUrl {
  std::string scheme;    // as written ("" when the text has no scheme)
  std::string netloc;    // user info, host and port as written
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  bool has_query = false;
  bool has_fragment = false;

  // Host without user info, port or IPv6 brackets, lower case; "" when none.
  std::string hostname() const;
  // The user info before "@" is present and its name or password is not empty.
  bool has_credentials() const;
  // scheme "://" netloc path ["?" query] ["#" fragment]: the URL back, with the current path.
  std::string compose() const;
};

// Splits "scheme://netloc/path?query#fragment". A text without "://" after a valid scheme keeps
// everything before "?" and "#" as the path.
ProviderUrl split_provider_url(std::string_view url);

}  // namespace brightloom
