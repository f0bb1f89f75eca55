/*
 * Defines the readers that the header declares for its provider, changelog, announcement and
 * feedback records; each line here pairs with a TAVO_DECLARE_RECORD_READER line there, so adding
 * or dropping a record means editing both files.
 */
#include "proto/cloud/feedback_records.hpp"

#include "json/read_record.hpp"

namespace tavo::json {
TAVO_DEFINE_RECORD_READER(proto::cloud::PublicOAuthProviderBrief)
TAVO_DEFINE_RECORD_READER(proto::cloud::PublicChangelogEntry)
TAVO_DEFINE_RECORD_READER(proto::cloud::ClientAnnouncementItem)
TAVO_DEFINE_RECORD_READER(proto::cloud::FeedbackSystemDiagnostics)
TAVO_DEFINE_RECORD_READER(proto::cloud::FeedbackScreenshotUpload)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudFeedbackSubmitRequest)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudFeedbackSubmitResponse)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudFeedbackLookupTicket)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudFeedbackReplyPublic)
TAVO_DEFINE_RECORD_READER(proto::cloud::CloudFeedbackStatusItem)
}  // namespace tavo::json
