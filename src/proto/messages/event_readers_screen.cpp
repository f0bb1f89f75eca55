// The data readers of the screen, clipboard, display and telemetry events.
#include "proto/messages/event_data_reader_impl.hpp"

namespace tavo::proto::messages::detail {

template EventDataReader event_data_reader<event_index<evt::ClipboardData>>();
template EventDataReader event_data_reader<event_index<evt::ThumbnailFrame>>();
template EventDataReader event_data_reader<event_index<evt::UiTreeSnapshot>>();
template EventDataReader event_data_reader<event_index<evt::DisplayModes>>();
template EventDataReader event_data_reader<event_index<evt::SystemTelemetry>>();

}  // namespace tavo::proto::messages::detail
