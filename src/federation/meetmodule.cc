// The core module "system.meet": the administrator's switch of the meeting point and its
// address, handed to the federation once it is attached.
#include "federation/meetmodule.h"

#include "base/strings.h"
#include "federation/puncher.h"
#include "federation/service.h"

namespace quillmere::federation {

// The meeting point's module.

modules::Manifest MeetModule::Manifest() const {
  // The default host is used in the name, the network entry and the address setting, so what the
  // administrator reads and what is used by default stay the same.
  const std::string host(kDefaultMeetHost);
  modules::Manifest m;
  m.id = std::string(kMeetModuleID);
  m.name = "Rendez-vous " + host;
  m.description =
      "Relie ce serveur à un serveur lié quand aucun des deux ne peut être joint (pas de port ouvert sur les box, "
      "ou sous Docker). Les deux serveurs annoncent au service de rendez-vous des jetons qui ne disent ni qui ils "
      "sont ni quels serveurs ils relient, apprennent l'adresse l'un de l'autre, puis se connectent directement à "
      "travers leurs box. Les films ne passent jamais par le service de rendez-vous. Les deux serveurs doivent "
      "l'activer. Cela échoue quand les deux box changent de port pour chaque destination (certains opérateurs "
      "mobiles) : un VPN commun aux deux reste alors la voie.";
  m.category = "system";
  m.support = "experimental";
  m.core = true;
  // The port is plain text here, while the default address takes it from kMeetPort, so a change of
  // the constant has to be carried over by hand.
  m.network.push_back({.host = host,
                       .port = "7845/udp",
                       .why = "Toutes les 25 s, les jetons de rendez-vous des liens (16 octets chacun, sans nom ni "
                              "clé). En retour : l'adresse d'un serveur lié qui attend sur le même jeton."});
  m.settings = {{.key = "address",
                 .label = "Point de rendez-vous",
                 .help = "hôte:port en UDP. Le service est libre (cmd/qmmeet) : on peut héberger le sien, les deux "
                         "serveurs doivent alors le régler.",
                 .type = std::string(modules::kTypeText),
                 .default_value = host + ":" + std::to_string(kMeetPort)}};
  return m;
}

// A missing or non-text address is kept as an empty string. The state is stored even when no
// federation is attached yet: Configure(true, " host:1 ") followed by Attach gives
// ConfigureMeet(true, "host:1").
void MeetModule::Configure(const Context&, bool enabled, const modules::Values& settings) {
  std::string address;
  if (auto it = settings.find("address"); it != settings.end() && it->second.is_string())
    address = std::string(strings::TrimSpace(it->second.get<std::string>()));
  // Filled under the lock but used after it, so that mu_ is not held during the call into the
  // service.
  std::shared_ptr<Service> fed;
  {
    std::lock_guard lock(mu_);
    on_ = enabled;
    address_ = address;
    fed = fed_.lock();
  }
  if (fed) fed->ConfigureMeet(enabled, address);
}

// The service must not be null, since it is called below. Only a weak pointer is kept, so the
// module does not keep the service alive.
void MeetModule::Attach(std::shared_ptr<Service> fed) {
  bool on;
  std::string address;
  {
    std::lock_guard lock(mu_);
    fed_ = fed;
    on = on_;
    address = address_;
  }
  fed->ConfigureMeet(on, address);
}

}  // namespace quillmere::federation
