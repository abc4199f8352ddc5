/*
 * Installs a module from a local file in two runs of the same command. The first stages the file,
 * prints what the module would be allowed to do and ends with a digest to repeat; the second,
 * given that digest, stages the file again and installs it. Module parses the arguments and holds
 * the instance lock around InstallFile, which does the staging, the printing and the decision.
 * Nothing carries over between the runs except what the operator types.
 */
#include <fstream>

#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/signals.h"
#include "modules/repo/builtin.h"
#include "modules/store/store.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::cmd {

namespace {

// Printed both for a wrong subcommand and for a wrong number of files.
constexpr std::string_view kModuleUsage = "usage: quillmere module install [-accept digest] [-accept-risk] <file>\n";

// Shows what the file would install and installs it once the operator repeats the command
// with the digest of exactly that (and the risk accepted for a module that is not official).
int InstallFile(const Context& ctx, const std::string& data_dir, const std::string& file, const std::string& accept,
                bool accept_risk, std::ostream& out, std::ostream& err) {
  modules::store::Options o{.data_dir = data_dir};
  // A key that does not parse is no error here: the store is then made without the official key
  // and URL.
  if (Result<modules::repo::PublicKey> key = modules::repo::ParseKey(modules::repo::BuiltinOfficialKeyText()); key) {
    o.official_key = *key;
    o.official_url = std::string(modules::repo::BuiltinOfficialURL());
  }
  Result<std::shared_ptr<modules::store::Store>> store = modules::store::New(std::move(o));
  if (!store) {
    err << Sprintf("module install: %v\n", store.error());
    return 1;
  }
  (void)(*store)->Load({});
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    err << Sprintf("module install: %v\n", Error::PathErrno("open", file, errno));
    return 1;
  }
  // The offer carries the token and digest that InstallFile needs below, so staging has to come
  // first.
  Result<modules::store::Offer> offer = (*store)->StageFile(in);
  if (!offer) {
    err << Sprintf("module install: %v\n", offer.error());
    return 1;
  }
  out << Sprintf("%s (%s), version %s\nsource: %s\n", offer->name, offer->id, offer->version, offer->source_name);
  // A raw use has no host to name, so it is printed as direct access instead of as a contact.
  for (const modules::store::UseView& u : offer->network) {
    if (u.raw) {
      out << Sprintf("direct network access, unchecked, local network and this server included: %s\n", u.why);
    } else {
      out << Sprintf("contacts %s: %s\n", u.host, u.why);
    }
  }
  if (!offer->added_capabilities.empty())
    out << Sprintf("new since the installed version: [%s]\n", strings::Join(offer->added_capabilities, " "));
  modules::store::Overview ov = (*store)->Overview();
  if (!ov.confinement.files)
    out << Sprintf("\nWARNING: this server cannot confine modules (%s). A module can read and change the database, "
                   "the secrets and the account's files.\n",
                   ov.confinement.reason);
  if (!offer->official)
    out << "\nWARNING: this module is not from the official repository and was not reviewed. It may contain errors or "
           "malicious code. You are responsible for what you install and how it is used.\n";
  // The digest is compared with that of the file as staged in this run, so one noted earlier
  // counts only while it still matches. An official module needs the digest alone; for another
  // one, the right digest without -accept-risk still stops here with 2.
  if (accept != offer->capabilities_digest || (!offer->official && !accept_risk)) {
    out << Sprintf("\nNothing was installed. To install it:\n  quillmere module install -accept %s%s %s\n",
                   offer->capabilities_digest, offer->official ? "" : " -accept-risk", file);
    return 2;
  }
  // The check above has passed, so this digest equals the one the operator gave.
  if (Status s = (*store)->InstallFile(ctx, offer->token, offer->capabilities_digest, accept_risk); !s) {
    err << Sprintf("module install: %v\n", s.error());
    return 1;
  }
  out << "\nInstalled, disabled. Start the server and enable it in the administration. To update an installed module, "
         "use the administration, which can check it and go back.\n";
  return 0;
}

}  // namespace

int Module(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const std::string& env_file) {
  if (args.size() < 2 || args[0] != "install") {
    err << kModuleUsage;
    return 2;
  }
  std::string accept;
  bool accept_risk = false;
  FlagSet flags("module install", err);
  flags.String("accept", &accept, "the digest printed for what this module may do, once you have read it");
  flags.Bool("accept-risk", &accept_risk, "install a module that is not from the official repository");
  // Parsing starts after the word install: for "install -accept D m.file" the flags see "-accept D
  // m.file" and leave m.file as the one argument.
  if (!flags.Parse({args.begin() + 1, args.end()})) return 2;
  if (flags.Args().size() != 1) {
    err << kModuleUsage;
    return 2;
  }
  std::optional<config::Config> cfg = LoadConfig(err, env_file);
  if (!cfg) return 2;
  CommandContext cc;
  // The server holds this lock while it runs: a module is installed only while it is stopped.
  Result<std::unique_ptr<sqlitedb::InstanceLock>> lock = sqlitedb::AcquireInstanceLock(cc.context(), cfg->data_dir);
  if (!lock) {
    err << Sprintf("module install: %v\n", lock.error());
    return 2;
  }
  int status = InstallFile(cc.context(), cfg->data_dir, flags.Args()[0], accept, accept_risk, out, err);
  // Releases the lock only after InstallFile has returned, whatever its status.
  lock->reset();
  return status;
}

}  // namespace quillmere::cmd
