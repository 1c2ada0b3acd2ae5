/*
 * CommandCall is a handle over a shared State holding the command name, its JSON or byte
 * arguments, the calling window, the local flag and the responder. Handles sharing one State
 * answer once: the first resolve or reject reaches the responder and later ones are ignored. When
 * the last handle goes away unanswered, the State's destructor rejects the call, so every
 * responder is called.
 */
#include <atomic>
#include <mutex>
#include <variant>

#include "shell/authority.hpp"
#include "shell/shell.hpp"

namespace platform::shell {

struct CommandCall::State {
  std::string name;
  std::variant<Json, std::vector<std::uint8_t>> args;
  std::string window;
  bool local = false;
  std::atomic<bool> answered{false};
  Responder responder;

  void answer(bool resolved, std::string text) {
    // exchange lets only the first answer through, even when handles on different threads answer
    // at once.
    if (answered.exchange(true)) return;
    // The responder is moved out before it is called, so it runs at most once and is released
    // afterwards.
    auto respond = std::move(responder);
    responder = nullptr;
    if (respond) respond(resolved, std::move(text));
  }

  ~State() {
    // Runs when the last handle sharing this State is destroyed.
    if (!answered.load()) answer(false, "Command " + name + " gave no answer");
  }
};

namespace {
// Returned when the arguments hold the other alternative: json() on a bytes call gives null, and
// bytes() on a JSON call gives an empty vector.
const Json kNull;
const std::vector<std::uint8_t> kNoBytes;
}  // namespace

CommandCall::CommandCall(std::string name, Json args, std::string window, bool local, Responder responder)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->args = std::move(args);
  state_->window = std::move(window);
  state_->local = local;
  state_->responder = std::move(responder);
}

CommandCall::CommandCall(std::string name, std::vector<std::uint8_t> bytes, std::string window, bool local,
                         Responder responder)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->args = std::move(bytes);
  state_->window = std::move(window);
  state_->local = local;
  state_->responder = std::move(responder);
}

const std::string& CommandCall::name() const { return state_->name; }
// Index 1 is the byte-vector alternative of args.
bool CommandCall::has_bytes() const { return state_->args.index() == 1; }
const Json& CommandCall::json() const {
  const auto* json = std::get_if<Json>(&state_->args);
  return json ? *json : kNull;
}
const std::vector<std::uint8_t>& CommandCall::bytes() const {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&state_->args);
  return bytes ? *bytes : kNoBytes;
}
const std::string& CommandCall::window() const { return state_->window; }
bool CommandCall::local() const { return state_->local; }

// The value is serialised here, because the responder takes text.
void CommandCall::resolve(const Json& value) const { state_->answer(true, value.dump()); }

void CommandCall::resolve_json(std::string json_text) const {
  // Text that does not parse as JSON becomes a rejection instead of reaching the page.
  if (!Json::accept(json_text)) {
    state_->answer(false, "Command " + state_->name + " answered with text that is no JSON");
    return;
  }
  state_->answer(true, std::move(json_text));
}

void CommandCall::reject(std::string text) const { state_->answer(false, std::move(text)); }
bool CommandCall::answered() const { return state_->answered.load(); }

}  // namespace platform::shell
