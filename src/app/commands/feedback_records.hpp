#pragma once
// The feedback records the page hands over: a submission for the cloud and the tickets
// of earlier submissions to look up. They are the cloud's records.

#include "proto/cloud/feedback_records.hpp"

namespace tavo::app::commands {

using proto::cloud::CloudFeedbackLookupTicket;
using proto::cloud::CloudFeedbackSubmitRequest;
using proto::cloud::FeedbackScreenshotUpload;
using proto::cloud::FeedbackSystemDiagnostics;

}  // namespace tavo::app::commands
