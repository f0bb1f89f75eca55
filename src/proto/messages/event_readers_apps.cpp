// The data readers of the app and package upload events.
#include "proto/messages/event_data_reader_impl.hpp"

namespace tavo::proto::messages::detail {

template EventDataReader event_data_reader<event_index<evt::AppsList>>();
template EventDataReader event_data_reader<event_index<evt::AppLaunchProgress>>();
template EventDataReader event_data_reader<event_index<evt::UploadReady>>();
template EventDataReader event_data_reader<event_index<evt::UploadAck>>();
template EventDataReader event_data_reader<event_index<evt::InstallStatus>>();

}  // namespace tavo::proto::messages::detail
