#pragma once
// The feedback records the page hands over: a submission for the cloud and the tickets
// of earlier submissions to look up.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/fields.hpp"

namespace tavo::app::commands {

struct FeedbackSystemDiagnostics {
  std::optional<std::string> os_platform;
  std::optional<std::string> os_version;
  std::optional<std::string> cpu_arch;
  std::optional<std::uint32_t> memory_gb;
  std::optional<std::string> screen_info;
  std::optional<std::string> extra_summary;
  friend bool operator==(const FeedbackSystemDiagnostics&, const FeedbackSystemDiagnostics&) = default;
};

struct FeedbackScreenshotUpload {
  std::string file_name;
  std::string content_type;
  std::string data_base64;
  friend bool operator==(const FeedbackScreenshotUpload&, const FeedbackScreenshotUpload&) = default;
};

struct CloudFeedbackSubmitRequest {
  std::string product;
  std::string category;
  std::string title;
  std::string description;
  std::optional<std::string> app_version;
  std::optional<FeedbackSystemDiagnostics> system_info;
  std::optional<std::string> contact_email;
  std::vector<FeedbackScreenshotUpload> screenshots;
  std::optional<std::string> diagnostic_log;
  std::vector<std::string> consented_fields;
  friend bool operator==(const CloudFeedbackSubmitRequest&, const CloudFeedbackSubmitRequest&) = default;
};

struct CloudFeedbackLookupTicket {
  std::string feedback_id;
  std::string lookup_token;
  friend bool operator==(const CloudFeedbackLookupTicket&, const CloudFeedbackLookupTicket&) = default;
};

}  // namespace tavo::app::commands

namespace tavo::json {

template <>
inline constexpr auto record_fields<app::commands::FeedbackSystemDiagnostics> = std::tuple{
    optional("os_platform", &app::commands::FeedbackSystemDiagnostics::os_platform),
    optional("os_version", &app::commands::FeedbackSystemDiagnostics::os_version),
    optional("cpu_arch", &app::commands::FeedbackSystemDiagnostics::cpu_arch),
    optional("memory_gb", &app::commands::FeedbackSystemDiagnostics::memory_gb),
    optional("screen_info", &app::commands::FeedbackSystemDiagnostics::screen_info),
    optional("extra_summary", &app::commands::FeedbackSystemDiagnostics::extra_summary),
};
template <>
inline constexpr std::string_view record_name<app::commands::FeedbackSystemDiagnostics> = "FeedbackSystemDiagnostics";
TAVO_DECLARE_RECORD_READER(app::commands::FeedbackSystemDiagnostics);

template <>
inline constexpr auto record_fields<app::commands::FeedbackScreenshotUpload> = std::tuple{
    required("file_name", &app::commands::FeedbackScreenshotUpload::file_name),
    required("content_type", &app::commands::FeedbackScreenshotUpload::content_type),
    required("data_base64", &app::commands::FeedbackScreenshotUpload::data_base64),
};
template <>
inline constexpr std::string_view record_name<app::commands::FeedbackScreenshotUpload> = "FeedbackScreenshotUpload";
TAVO_DECLARE_RECORD_READER(app::commands::FeedbackScreenshotUpload);

template <>
inline constexpr auto record_fields<app::commands::CloudFeedbackSubmitRequest> = std::tuple{
    required("product", &app::commands::CloudFeedbackSubmitRequest::product),
    defaulted("category", &app::commands::CloudFeedbackSubmitRequest::category),
    defaulted("title", &app::commands::CloudFeedbackSubmitRequest::title),
    required("description", &app::commands::CloudFeedbackSubmitRequest::description),
    optional("app_version", &app::commands::CloudFeedbackSubmitRequest::app_version),
    optional("system_info", &app::commands::CloudFeedbackSubmitRequest::system_info),
    optional("contact_email", &app::commands::CloudFeedbackSubmitRequest::contact_email),
    defaulted("screenshots", &app::commands::CloudFeedbackSubmitRequest::screenshots),
    optional("diagnostic_log", &app::commands::CloudFeedbackSubmitRequest::diagnostic_log),
    defaulted("consented_fields", &app::commands::CloudFeedbackSubmitRequest::consented_fields),
};
template <>
inline constexpr std::string_view record_name<app::commands::CloudFeedbackSubmitRequest> = "CloudFeedbackSubmitRequest";
TAVO_DECLARE_RECORD_READER(app::commands::CloudFeedbackSubmitRequest);

template <>
inline constexpr auto record_fields<app::commands::CloudFeedbackLookupTicket> = std::tuple{
    required("feedback_id", &app::commands::CloudFeedbackLookupTicket::feedback_id),
    required("lookup_token", &app::commands::CloudFeedbackLookupTicket::lookup_token),
};
template <>
inline constexpr std::string_view record_name<app::commands::CloudFeedbackLookupTicket> = "CloudFeedbackLookupTicket";
TAVO_DECLARE_RECORD_READER(app::commands::CloudFeedbackLookupTicket);

}  // namespace tavo::json
