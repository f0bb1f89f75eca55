// The data readers of the file listing and download events.
#include "proto/messages/event_data_reader_impl.hpp"

namespace tavo::proto::messages::detail {

template EventDataReader event_data_reader<event_index<evt::FilesList>>();
template EventDataReader event_data_reader<event_index<evt::DownloadReady>>();
template EventDataReader event_data_reader<event_index<evt::DownloadChunk>>();
template EventDataReader event_data_reader<event_index<evt::FileStat>>();

}  // namespace tavo::proto::messages::detail
