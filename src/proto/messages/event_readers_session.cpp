// The data readers of the events that frame a session, and of the target list, which
// shares the target summary reader with welcome.
#include "proto/messages/event_data_reader_impl.hpp"

namespace tavo::proto::messages::detail {

template EventDataReader event_data_reader<event_index<evt::Welcome>>();
template EventDataReader event_data_reader<event_index<evt::AuthPending>>();
template EventDataReader event_data_reader<event_index<evt::TargetsSnapshot>>();
template EventDataReader event_data_reader<event_index<evt::ActionOk>>();
template EventDataReader event_data_reader<event_index<evt::SessionKicked>>();
template EventDataReader event_data_reader<event_index<evt::Error>>();

}  // namespace tavo::proto::messages::detail
