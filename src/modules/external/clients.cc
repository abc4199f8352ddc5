// The module's web clients: one for its declared hosts, one for any public address, and one
// for the addresses its administrator configured, rebuilt whenever that setting changes.
#include <algorithm>

#include "base/strings.h"
#include "base/url.h"
#include "modules/external/module.h"

namespace quillmere::modules::external {

namespace {

using namespace std::chrono_literals;

outbound::Options ClientOptions(const std::string& id) {
  return {.timeout = 30s, .max_body = 8388608, .user_agent = "Quillmere-module/" + id, .max_header_bytes = 65536};
}

}  // namespace

std::string AddressKey(const Url& url) {
  std::string scheme = strings::ToLower(url.scheme);
  if (scheme != "http" && scheme != "https") return "";
  std::string host = strings::ToLower(url.Hostname());
  if (host.empty()) return "";
  std::string port = url.Port();
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + port;
}

// An injected fetch client stands in for all the others, so nothing else is built. A module that
// declares neither hosts nor public access leaves both clients empty.
void Module::BuildClients() {
  if (o_.fetch_client) {
    client_ = o_.fetch_client;
    return;
  }
  const Capabilities& c = def_.capabilities;
  if (!c.network_hosts.empty()) {
    outbound::Options opts = ClientOptions(def_.id);
    for (const Use& u : c.network_hosts) opts.hosts.push_back(u.host);
    client_ = outbound::New(std::move(opts));
  }
  if (c.network_public) {
    outbound::Options opts = ClientOptions(def_.id);
    opts.any_host = true;
    public_ = outbound::New(std::move(opts));
  }
}

// Tries the configured addresses first, then public access, then the declared hosts. The flag is
// false for an injected or configured client and true otherwise. The client may be empty, when the
// module declared nothing that covers the address.
std::pair<std::optional<outbound::Client>, bool> Module::FetchClient(const Url& url) {
  if (o_.fetch_client) return {o_.fetch_client, false};
  const Capabilities& c = def_.capabilities;
  if (c.network_configured) {
    std::optional<outbound::Client> local;
    std::vector<std::string> keys;
    {
      std::lock_guard lock(mu_);
      std::string value;
      if (auto it = settings_.find(c.network_configured->setting); it != settings_.end() && it->second.is_string())
        value = it->second.get<std::string>();
      bool lan = false;
      if (auto it = settings_.find(std::string(kLocalNetwork)); it != settings_.end() && it->second.is_boolean())
        lan = it->second.get<bool>();
      // The first call builds the client; later calls reuse it until the address text or the local
      // network choice differs from what it was built for.
      if (!local_ || value != local_for_ || lan != local_lan_) {
        local_for_ = value;
        local_lan_ = lan;
        local_keys_.clear();
        outbound::Options opts = ClientOptions(def_.id);
        opts.allow_http = true;
        opts.local_network = lan;
        opts.no_redirects = true;
        for (std::string_view word : strings::Fields(value)) {
          Result<Url> u = ParseURL(word);
          if (!u || u->Hostname().empty()) continue;
          std::string key = AddressKey(*u);
          if (key.empty()) continue;
          local_keys_.push_back(key);
          opts.hosts.push_back(strings::ToLower(u->host));
        }
        local_ = outbound::New(std::move(opts));
      }
      // Copied under the lock, so the client and the keys come from the same build even if another
      // call rebuilds them meanwhile.
      local = local_;
      keys = local_keys_;
    }
    std::string key = AddressKey(url);
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) != keys.end()) return {local, false};
  }
  if (public_) {
    std::string host = strings::ToLower(url.Hostname());
    // A declared host keeps the declared client even when the module may also reach any public
    // address.
    bool declared = std::any_of(c.network_hosts.begin(), c.network_hosts.end(),
                                [&](const Use& u) { return u.host == host; });
    if (!declared) return {public_, true};
  }
  return {client_, true};
}

}  // namespace quillmere::modules::external
