// The data readers of the terminal and one-shot command events.
#include "proto/messages/event_data_reader_impl.hpp"

namespace tavo::proto::messages::detail {

template EventDataReader event_data_reader<event_index<evt::TerminalEnvironment>>();
template EventDataReader event_data_reader<event_index<evt::TerminalAccessResult>>();
template EventDataReader event_data_reader<event_index<evt::TerminalAttached>>();
template EventDataReader event_data_reader<event_index<evt::TerminalsSnapshot>>();
template EventDataReader event_data_reader<event_index<evt::TerminalExited>>();
template EventDataReader event_data_reader<event_index<evt::ExecCommandResult>>();

}  // namespace tavo::proto::messages::detail
