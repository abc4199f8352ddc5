// The context of a command: cancelled by the first SIGINT or SIGTERM while it lives.
#pragma once

#include <thread>

#include "base/context.h"

namespace quillmere::cmd {

// While it lives, SIGINT and SIGTERM cancel its context instead of ending the process;
// after it both signals act the default way again. One at a time per process. With
// interrupt false only SIGTERM is caught: SIGINT keeps its default effect.
class CommandContext {
 public:
  explicit CommandContext(bool interrupt = true);
  ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::thread watcher_;
  bool interrupt_ = true;
};

}  // namespace quillmere::cmd
