#include "app/commands/terminal_commands.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "app/commands/answers.hpp"
#include "app/state/clients_table.hpp"
#include "base/utf8.hpp"
#include "proto/wire/terminal.hpp"
#include "remote/client/terminals.hpp"
#include "remote/ws/base64.hpp"

namespace tavo::app::commands {
namespace {

namespace client = remote::client;

// Argument positions shared by the four commands.
constexpr std::size_t kTerminalHostArg = 0;
constexpr std::size_t kTermNum = 1;

struct Target {
  std::shared_ptr<client::TrpRemoteClient> client;
  std::uint16_t term_num = 0;
};

// The table reads termNum as u16, so the narrowing never loses anything.
Result<Target> target_of(const CommandCall& call) {
  TRY(auto session, call.owners.clients().get(call.args.text(kTerminalHostArg)));
  return Target{std::move(session), static_cast<std::uint16_t>(call.args.unsigned_int(kTermNum))};
}

CommandResult done(Result<void> sent) {
  if (!sent) return fail(std::move(sent.error()));
  return boost::json::value(nullptr);
}

// With data given, the text is never used, even when the data decodes to nothing.
CommandResult write_remote_terminal(const CommandCall& call) {
  TRY(auto t, target_of(call));
  std::vector<std::uint8_t> bytes;
  if (const auto data = call.args.opt_text(2)) {
    auto decoded = remote::ws::base64_decode(*data);
    if (!decoded) return fail("invalid base64 terminal input");
    bytes = std::move(*decoded);
  } else if (const auto text = call.args.opt_text(3)) {
    bytes.assign(text->begin(), text->end());
  }
  if (bytes.empty()) return boost::json::value(nullptr);
  return done(client::send_terminal_input(*t.client, t.term_num, bytes));
}

CommandResult resize_remote_terminal(const CommandCall& call) {
  TRY(auto t, target_of(call));
  const auto size = client::held_terminal_size(call.args.unsigned_int(2), call.args.unsigned_int(3));
  const auto pixels = [&](std::size_t i) { return static_cast<std::uint16_t>(call.args.opt_unsigned(i).value_or(0)); };
  return done(client::send_terminal_resize(*t.client, t.term_num, size.cols, size.rows, pixels(4), pixels(5)));
}

// End of input and quit are the control bytes a keyboard would type: the host's line
// discipline turns them into what the program expects, which a signal cannot.
CommandResult signal_remote_terminal(const CommandCall& call) {
  TRY(auto t, target_of(call));
  const std::string name = ascii_lower(trim_white_space(call.args.text(2)));
  std::uint8_t control = 0;
  if (name == "eof" || name == "ctrl_d") control = 0x04;
  if (name == "quit" || name == "sigquit") control = 0x1C;
  if (control != 0) {
    const std::array<std::uint8_t, 1> byte{control};
    return done(client::send_terminal_input(*t.client, t.term_num, byte));
  }
  const auto code = proto::wire::term_signal_code_from_name(name);
  if (!code) return fail("unsupported terminal signal '" + name + "'");
  return done(client::send_terminal_signal(*t.client, t.term_num, *code));
}

CommandResult poll_remote_terminal_output(const CommandCall& call) {
  TRY(auto t, target_of(call));
  client::TerminalDrain drained = client::drain_terminal_output(*t.client, t.term_num);
  RemoteTerminalPollView view;
  view.data_base64 = remote::ws::base64_encode(drained.bytes);
  if (drained.has_output) view.latest_offset = drained.end_offset;
  if (drained.exit) {
    view.exit_code = drained.exit->first;
    view.exit_reason = std::move(drained.exit->second);
  }
  return record_value(view);
}

constexpr SyncBodyEntry kTerminalBodies[] = {
    {"write_remote_terminal", &write_remote_terminal},
    {"resize_remote_terminal", &resize_remote_terminal},
    {"signal_remote_terminal", &signal_remote_terminal},
    {"poll_remote_terminal_output", &poll_remote_terminal_output},
};

}  // namespace

std::span<const SyncBodyEntry> terminal_bodies() { return kTerminalBodies; }

}  // namespace tavo::app::commands
