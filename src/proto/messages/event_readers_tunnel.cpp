// The data readers of the tunnel events.
#include "proto/messages/event_data_reader_impl.hpp"

namespace tavo::proto::messages::detail {

template EventDataReader event_data_reader<event_index<evt::LoopbackTunnelOpened>>();
template EventDataReader event_data_reader<event_index<evt::LoopbackTunnelData>>();
template EventDataReader event_data_reader<event_index<evt::LoopbackTunnelClosed>>();
template EventDataReader event_data_reader<event_index<evt::TcpTunnelOpened>>();

}  // namespace tavo::proto::messages::detail
