/*
 * Lists the database's schema migrations or applies the pending ones. Migrate checks the single
 * argument, loads the configuration and opens a signal-aware context, then hands all three to one
 * of two helpers. Results go to out, errors and the log to err, so the output can be piped. The
 * work on the database itself is done by datadir.
 */
#include <algorithm>
#include <sstream>

#include "app/datadir/datadir.h"
#include "base/format.h"
#include "base/path.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/signals.h"
#include "platform/logging/level.h"
#include "platform/logging/logger.h"

namespace quillmere::cmd {

namespace {

// Lines of tab-separated cells, every cell but a line's last padded to the widest cell of
// its column plus two blanks.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
  // Holds one width per column that some row follows with another cell. A row's last cell is not
  // measured, so a long file name widens nothing.
  std::vector<size_t> width;
  for (const auto& r : rows) {
    for (size_t i = 0; i + 1 < r.size(); i++) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); i++) {
      out += r[i];
      // With VERSION as the widest cell (7), the cell "1" gets 7 + 2 - 1 = 8 blanks. The width is
      // at least the cell's own size, so the unsigned subtraction cannot wrap.
      if (i + 1 < r.size()) out += std::string(width[i] + 2 - r[i].size(), ' ');
    }
    out += "\n";
  }
  return out;
}

int MigrateStatus(const Context& ctx, const config::Config& cfg, std::ostream& out, std::ostream& err) {
  Result<std::vector<sqlitedb::MigrationState>> states = datadir::MigrationStatus(ctx, cfg);
  if (!states) {
    err << Sprintf("migrate status: %v\n", states.error());
    return 1;
  }
  std::vector<std::vector<std::string>> rows = {{"VERSION", "STATE", "APPLIED AT", "FILE"}};
  for (const auto& s : *states) {
    // A pending migration has no time to show, so it gets a dash. Fractions of a second are
    // dropped.
    std::string at = s.applied ? FormatRFC3339(std::chrono::floor<std::chrono::seconds>(s.applied_at)) : "-";
    rows.push_back({Sprintf("%d", s.version), s.applied ? "applied" : "pending", at, path::Base(s.name)});
  }
  out << AlignColumns(rows);
  return 0;
}

int MigrateUpCmd(const Context& ctx, const config::Config& cfg, std::ostream& out, std::ostream& err) {
  logging::Logger log = logging::NewWith(logging::StreamSink(err), cfg.log_format, logging::NewLevel(cfg.log_level), nullptr);
  datadir::MigrationOutcome r = datadir::MigrateUp(ctx, log, cfg);
  if (r.error) {
    err << Sprintf("migrate up: %v\n", r.error);
    // A held instance lock gives 2, so a script can tell it from a failed migration, which gives
    // 1.
    return Is(r.error, sqlitedb::kErrInstanceLocked) ? 2 : 1;
  }
  if (r.from == r.to) {
    out << Sprintf("schema already up to date (version %d)\n", r.to);
    return 0;
  }
  out << Sprintf("schema migrated from version %d to %d\n", r.from, r.to);
  // The backup line appears only when the outcome names one.
  if (!r.backup.empty()) out << Sprintf("backup of the previous state: %s\n", r.backup);
  return 0;
}

}  // namespace

int Migrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const std::string& env_file) {
  if (args.size() != 1 || (args[0] != "up" && args[0] != "status")) {
    err << "usage: quillmere migrate up|status\n";
    return 2;
  }
  std::optional<config::Config> cfg = LoadConfig(err, env_file);
  if (!cfg) return 2;
  CommandContext cc;
  if (args[0] == "status") return MigrateStatus(cc.context(), *cfg, out, err);
  return MigrateUpCmd(cc.context(), *cfg, out, err);
}

}  // namespace quillmere::cmd
