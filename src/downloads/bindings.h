// The bindings of module programs to the download manager: a program of role debrid gives
// the debrid provider, one of role downloads the route policy, the BitTorrent and YouTube
// Music modules fetch for the server, a client module drives the household's torrent client,
// a search module searches torrent indexes and the RAR module reads RAR archives. Each
// passes the module contract through to its program and attaches or detaches its part of the
// service, keyed by the binding, so that a replaced binding's detach leaves its successor.
#pragma once

#include <memory>

#include "downloads/downloads.h"
#include "modules/external/module.h"
#include "modules/protocol/protocol.h"

namespace quillmere::downloads {

// What every binding passes to its program as it is: the manifest, whether it can run, its
// notices, its check and its purge (a binding that does more overrides them).
class ProgramBinding : public modules::Module, public modules::Noticer, public modules::Purger {
 public:
  modules::Manifest Manifest() const override { return program_->Manifest(); }
  std::string Unavailable() const override { return program_->Unavailable(); }
  std::vector<modules::Notice> Notices() const override { return program_->Notices(); }
  Status Check(const Context& ctx) override { return program_->Check(ctx); }
  Status Purge(const Context& ctx) override { return program_->Purge(ctx); }

 protected:
  ProgramBinding(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : program_(std::move(program)), s_(std::move(s)) {}
  std::shared_ptr<modules::external::Program> program_;
  std::shared_ptr<Service> s_;
};

class DebridModule final : public ProgramBinding {
 public:
  DebridModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : ProgramBinding(std::move(program), std::move(s)) {}
  // Attaches again at every configuration, enabled or not.
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  // The program's check, then setup needed while no account with a token is linked.
  Status Check(const Context& ctx) override;
  Status Purge(const Context& ctx) override;
  void Close();
};

class PolicyModule final : public ProgramBinding {
 public:
  PolicyModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : ProgramBinding(std::move(program), std::move(s)) {}
  // Enabled, its calls answer the route question (the last one enabled wins).
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  Status Purge(const Context& ctx) override;
  void Close();
};

// A module that fetches for the server (TorrentModule, YTMusicModule below): attached while
// on, with the program's data folder where it leaves finished files.
class FetchModule : public ProgramBinding {
 public:
  enum class Kind { kTorrents, kYTMusic };
  FetchModule(Kind kind, std::shared_ptr<modules::external::Program> program, std::string data_dir,
              std::shared_ptr<Service> s)
      : ProgramBinding(std::move(program), std::move(s)), kind_(kind), data_dir_(std::move(data_dir)) {}
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  void Close();
  const std::string& DataDir() const { return data_dir_; }

 private:
  void Attach(bool on);
  Kind kind_;
  std::string data_dir_;
};

// The BitTorrent module ("downloads.bittorrent"): magnets on the route "direct".
class TorrentModule final : public FetchModule {
 public:
  TorrentModule(std::shared_ptr<modules::external::Program> program, std::string data_dir, std::shared_ptr<Service> s)
      : FetchModule(Kind::kTorrents, std::move(program), std::move(data_dir), std::move(s)) {}
};

// The YouTube Music module ("downloads.ytmusic"): YouTube links.
class YTMusicModule final : public FetchModule {
 public:
  YTMusicModule(std::shared_ptr<modules::external::Program> program, std::string data_dir, std::shared_ptr<Service> s)
      : FetchModule(Kind::kYTMusic, std::move(program), std::move(data_dir), std::move(s)) {}
};

// A module program that also answers the calls its module makes to the server.
class ArchiveProgram : public modules::external::Program {
 public:
  virtual void Serve(std::string method, protocol::Handler handler) = 0;
};

// The RAR module ("downloads.archives.more"): attached while on, it lists and reads RAR
// archives, asking their bytes back through "archive.source".
class RarModule final : public ProgramBinding {
 public:
  RarModule(std::shared_ptr<ArchiveProgram> program, std::shared_ptr<Service> s)
      : ProgramBinding(program, std::move(s)), archive_(std::move(program)) {}
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  void Close();

 private:
  std::shared_ptr<ArchiveProgram> archive_;
};

// A torrent-client module: attached while on with a folder and an address set (settings
// local_folder, the client's folder as this server sees it, and url).
class ClientModule final : public ProgramBinding {
 public:
  ClientModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : ProgramBinding(std::move(program), std::move(s)) {}
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  // The program's check, then setup needed while this server cannot read the client's folder.
  Status Check(const Context& ctx) override;
  Status Purge(const Context& ctx) override;
  void Close();
};

// A torrent-index search module: the last one switched on answers searches.
class SearchModule final : public ProgramBinding {
 public:
  SearchModule(std::shared_ptr<modules::external::Program> program, std::shared_ptr<Service> s)
      : ProgramBinding(std::move(program), std::move(s)) {}
  void Configure(const Context& ctx, bool enabled, const modules::Values& settings) override;
  Status Purge(const Context& ctx) override;
  void Close();
};

}  // namespace quillmere::downloads
