// `quillmere account reset-password <email>`: a one-time code for a new password, written
// for the running server to read, by whoever can run commands on the server machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/quillmere/commands.h"
#include "identity/service.h"

namespace quillmere::cmd {

namespace {

constexpr std::string_view kUsage = "usage: quillmere account reset-password <email>\n";

std::string HTTPURL(std::string_view host, std::string_view port) { return "http://" + net::JoinHostPort(host, port); }

// Hours and minutes in the server's local time.
std::string LocalClock(Time t) {
  time_t secs = static_cast<time_t>(UnixSeconds(t));
  struct tm local {};
  localtime_r(&secs, &local);
  return Sprintf("%02d:%02d", local.tm_hour, local.tm_min);
}

}  // namespace

// The interfaces are passed in as a function and asked for only when the listening address names
// no particular host.
std::vector<std::string> ResetURLs(std::string_view http_addr, const config::Lookup& lookup,
                                   const std::function<Result<std::vector<net::InterfaceAddr>>()>& interfaces) {
  std::vector<std::string> out;
  if (config::LookupResult pub = lookup("QUILLMERE_PUBLIC_URL"); pub.set) {
    std::string_view v = strings::TrimSpace(pub.value);
    while (v.ends_with('/')) v.remove_suffix(1);
    if (!strings::TrimSpace(pub.value).empty()) out.emplace_back(v);
  }
  Result<net::HostPort> hp = net::SplitHostPort(http_addr);
  // An address that can't be split yields no port to build on, so at most the public URL is
  // returned.
  if (!hp) return out;
  Result<net::Addr> ip = net::Addr::Parse(hp->host);
  // A specific IP address is the only one the server listens on, so the machine's other addresses,
  // localhost included, would be of no use and the list ends here.
  if (ip && !ip->IsUnspecified()) {
    out.push_back(HTTPURL(hp->host, hp->port));
    return out;
  }
  // An empty host also fails to parse as an address, so it is tested apart: "nas:8080" stops here
  // with its own name, while ":8080" goes on to the interfaces.
  if (!hp->host.empty() && !ip) {
    out.push_back(HTTPURL(hp->host, hp->port));
    return out;
  }
  // A failure to list the interfaces isn't reported; the result then still ends with localhost.
  if (Result<std::vector<net::InterfaceAddr>> list = interfaces()) {
    for (const net::Addr& a : net::HomeAddrs(*list)) out.push_back(HTTPURL(a.String(), hp->port));
  }
  out.push_back(HTTPURL("localhost", hp->port));
  return out;
}

// Returns 2 when the arguments, the configuration, the data folder or its permissions stop the
// command, and 1 when writing the reset fails for another reason.
int Account(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const std::string& env_file) {
  if (args.size() != 2 || args[0] != "reset-password") {
    err << kUsage;
    return 2;
  }
  const std::string& email = args[1];
  // The lookup is kept in a variable because ResetURLs needs it again for the public URL, which
  // may be set only in the environment file.
  config::Lookup lookup = EnvWithFile(config::Getenv, env_file);
  Result<config::Config> cfg = config::Load(lookup);
  if (!cfg) {
    err << "invalid configuration:\n" << cfg.error().Message() << "\n";
    return 2;
  }
  struct stat st {};
  // The database must exist before anything is written, so that a wrong data folder gives an error
  // instead of a code no server will read.
  if (::stat(path::JoinPath(cfg->data_dir, "quillmere.db").c_str(), &st) != 0) {
    bool denied = false;
    // EnvWithFile treats an unreadable file as empty, so the data folder may just be a default
    // here. Opening the file again tells the two cases apart: a permission error leads to the
    // advice to use sudo, while a file that doesn't exist leads to the message about the folder.
    // With the variable set in the environment itself, the file has no say in the folder and isn't
    // tried.
    if (!config::Getenv("QUILLMERE_DATA_DIR").set) {
      int fd = ::open(env_file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      // errno is looked at only when open has failed; after a success it would hold a leftover
      // value.
      denied = fd < 0 && (errno == EACCES || errno == EPERM);
    }
    if (denied) {
      err << Sprintf("cannot read %s: run the command with sudo\n", env_file);
    } else {
      err << Sprintf("no Quillmere database in %s: set QUILLMERE_DATA_DIR to the server's data folder\n",
                     cfg->data_dir);
    }
    return 2;
  }
  Result<identity::ResetCode> reset = identity::WriteLocalReset(cfg->data_dir, email, Now());
  if (!reset) {
    int e = ErrnoOf(reset.error());
    if (e == EACCES || e == EPERM) {
      err << Sprintf("cannot write to %s: run the command as root (sudo) or as the server's user\n", cfg->data_dir);
      return 2;
    }
    err << Sprintf("reset-password: %v\n", reset.error());
    return 1;
  }
  out << Sprintf("Code pour un nouveau mot de passe de %s : %s\n", strings::TrimSpace(email), reset->code);
  out << Sprintf("Il sert une fois, jusqu'à %s. Ouvrez l'une de ces adresses :\n", LocalClock(reset->expires_at));
  for (const std::string& url : ResetURLs(cfg->http_addr, lookup, net::InterfaceAddrs)) {
    // The code goes after "#": browsers keep that part to themselves and don't send it in the
    // request, so it stays out of the server's and proxies' access logs.
    out << Sprintf("  %s%s#%s\n", url, "/mot-de-passe", reset->code);
  }
  out << "ou, sur la page de connexion : « Mot de passe oublié ? », puis le code.\n";
  out << "Le serveur peut rester allumé. Une nouvelle commande remplace ce code.\n";
  return 0;
}

}  // namespace quillmere::cmd
