#pragma once

// How the pages' commands are delivered: the inputs every body reads, the row that names a body
// and how it runs, and the dispatch over a table of rows. The program's own table is in
// commands/table.h; it sits above every module, since it names their bodies, while this part
// sits below them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_context.h"
#include "base/json_reader.h"
#include "base/runtime.h"
#include "shell/shell.h"

namespace tervo {

// The inputs of one call: the shell's (application, state, calling window) and the page's
// named arguments. Readers answer the shell's argument errors, which name the command and key.
class CommandInputs {
 public:
  CommandInputs(AppContext& app, std::string name, ParsedJson args, std::shared_ptr<Window> window)
      : app_(&app), name_(std::move(name)), args_(std::move(args)), window_(std::move(window)) {}

  [[nodiscard]] AppContext& app() const { return *app_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // The application state; the shell's state error when it is not registered yet.
  [[nodiscard]] std::expected<std::shared_ptr<AppState>, std::string> state() const;
  // The calling window; the shell's window error when the call came from no page window.
  [[nodiscard]] std::expected<std::shared_ptr<Window>, std::string> window() const;

  [[nodiscard]] std::expected<std::string, std::string> text(std::string_view key) const;
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint32_t, std::string> count32(std::string_view key) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> count64(std::string_view key) const;
  [[nodiscard]] std::expected<double, std::string> number(std::string_view key) const;
  // The raw value of a present argument, for readers of their own (the settings patch).
  [[nodiscard]] std::expected<const Json*, std::string> value(std::string_view key) const;
  // Whether an object inside the argument (a JSON pointer below it, "" for itself) named a
  // key twice.
  [[nodiscard]] bool has_repeated_key(std::string_view key, std::string_view pointer_below = "") const;

  // The error a reader of its own answers for a value of the wrong shape.
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view complaint) const;

 private:
  AppContext* app_;
  std::string name_;
  ParsedJson args_;
  std::shared_ptr<Window> window_;
};

// Answers a call from any thread; only the first answer counts.
using Responder = std::function<void(CommandResult)>;

using SyncCommand = CommandResult (*)(CommandInputs& inputs);
using AsyncCommand = asio::awaitable<CommandResult> (*)(CommandInputs inputs);
using DeferredCommand = void (*)(CommandInputs& inputs, Responder respond);

struct CommandEntry {
  std::string_view name;
  SyncCommand sync = nullptr;    // set for commands that run on the main thread
  AsyncCommand async = nullptr;  // set for commands that run as a runtime task
  // The one window whose page may call the command; empty: any caller.
  std::string_view only_window = {};
  // Set for commands that begin on the main thread like a synchronous one and answer later,
  // once work they handed elsewhere (a keyring read) has come back.
  DeferredCommand deferred = nullptr;
};

// Delivers one call through a table sorted by name. Answers false, without answering the page,
// when no command has the name (compared exactly); the shell then rejects the call itself.
// Synchronous commands have answered when this returns; asynchronous ones answer from the
// runtime when they end, and deferred ones whenever they are done.
bool dispatch_from(std::span<const CommandEntry> table, AppContext& app, CommandCall& call);

// The JSON answer helpers of the bodies.
inline CommandResult json_null() { return std::string("null"); }
inline CommandResult json_answer(const Json& value) { return value.dump(); }

}  // namespace tervo
