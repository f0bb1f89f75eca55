/*
 * Describes, as plain structs and compile-time tables, the JSON records exchanged with the cloud
 * about sign-in providers, releases, announcements and feedback. Each struct holds the values,
 * while its `record_fields` table says which JSON key fills which member and whether that key may
 * be left out, and `record_name` gives the record its name. Feedback runs in a chain: a submit
 * request is answered by a receipt, the receipt's two strings become a lookup ticket, and a lookup
 * yields status items that carry the public replies. Tables of nested records stand before those
 * of the records that contain them.
 */
#pragma once
// The public and support side of the cloud: sign-in providers, the public changelog,
// announcements, and feedback (submission with diagnostics and screenshots, receipts, ticket status with
// public replies). The page hands over submissions and tickets as parsed values
// (read_cloud_value); the cloud's replies are read from their bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.hpp"

namespace tavo::proto::cloud {

/// One sign-in provider the cloud offers for single sign-on.
struct PublicOAuthProviderBrief {
  std::string provider_code;
  std::string display_name;
  // Empty when the cloud sends no icon; the other two keys must be present.
  std::string icon_url;

  // Compares member by member in declared order; in the records below that hold lists, the lists
  // must also agree in length and order.
  friend bool operator==(const PublicOAuthProviderBrief&, const PublicOAuthProviderBrief&) = default;
};

/// One release of the public changelog, in Chinese (zh) and English (en).
struct PublicChangelogEntry {
  std::string version;
  // Kept as the text the cloud sent; it is not parsed or checked for a date format here.
  std::string date;
  std::string product;
  std::string title_zh;
  std::string title_en;
  // The two lists are read independently and either may be absent, so their lengths can differ; do
  // not pair their entries by index without checking both sizes.
  std::vector<std::string> items_zh;
  std::vector<std::string> items_en;

  friend bool operator==(const PublicChangelogEntry&, const PublicChangelogEntry&) = default;
};

/// One public announcement, in Chinese (zh) and English (en). The page receives it with
/// every key, a key the cloud left out at its default; nothing here reads the values.
struct ClientAnnouncementItem {
  std::string id;
  std::string slug;
  std::string kind;
  std::string product_scope;
  std::string title_zh;
  std::string title_en;
  std::string summary_zh;
  std::string summary_en;
  std::string body_text_zh;
  std::string body_text_en;
  std::string body_html_zh;
  std::string body_html_en;
  std::string poster_image_url;
  std::string target_url;
  std::string canonical_web_url;
  bool popup_on_launch = false;
  bool pinned = false;
  // An absent key also leaves 0 here, so 0 cannot be told apart from a time that was not sent.
  std::uint64_t published_at_ms = 0;
  std::string published_date;

  friend bool operator==(const ClientAnnouncementItem&, const ClientAnnouncementItem&) = default;
};

/// The device summary attached to a feedback ticket; every key has a default.
struct FeedbackSystemDiagnostics {
  std::string os_platform;
  std::string os_version;
  std::string cpu_arch;
  // Unlike the strings above, which fall back to empty, these three keep "not given" apart from a
  // given value: no value here differs from a reported 0.
  std::optional<std::uint32_t> memory_gb;
  std::optional<std::string> screen_info;
  std::optional<std::string> extra_summary;

  friend bool operator==(const FeedbackSystemDiagnostics&, const FeedbackSystemDiagnostics&) = default;
};

/// One screenshot, inline as base64.
struct FeedbackScreenshotUpload {
  std::string file_name;
  std::string content_type;
  // Still encoded: base64 spends 4 characters on every 3 bytes, so a 3,000,000-byte image is a
  // 4,000,000-character string here. Anything that limits the size of a submission has to count
  // the encoded length.
  std::string data_base64;

  friend bool operator==(const FeedbackScreenshotUpload&, const FeedbackScreenshotUpload&) = default;
};

/// A feedback ticket as the page composes it and the cloud receives it.
struct CloudFeedbackSubmitRequest {
  std::string product;
  std::string category;
  std::string title;
  std::string description;
  std::optional<std::string> app_version;
  // Two levels can be missing: without the key there is no value at all, while an empty object
  // gives a present record whose own members are at their defaults. Test the optional before
  // reading a member.
  std::optional<FeedbackSystemDiagnostics> system_info;
  std::optional<std::string> contact_email;
  std::vector<FeedbackScreenshotUpload> screenshots;
  std::optional<std::string> diagnostic_log;
  // A list left out reads as empty, the same as a list sent empty.
  std::vector<std::string> consented_fields;

  friend bool operator==(const CloudFeedbackSubmitRequest&, const CloudFeedbackSubmitRequest&) = default;
};

/// The cloud's receipt; `feedback_id` and `lookup_token` name the ticket later.
struct CloudFeedbackSubmitResponse {
  std::string feedback_id;
  // Needed again, together with `feedback_id`, to build a CloudFeedbackLookupTicket; a caller that
  // keeps only one of the two cannot fill a ticket.
  std::string lookup_token;
  std::uint64_t created_at_ms = 0;

  friend bool operator==(const CloudFeedbackSubmitResponse&, const CloudFeedbackSubmitResponse&) = default;
};

// Names one earlier submission by the two strings of its receipt. The member names and JSON keys
// match those of CloudFeedbackSubmitResponse, so both values carry over unchanged; the receipt's
// creation time is not part of it.
struct CloudFeedbackLookupTicket {
  std::string feedback_id;
  std::string lookup_token;

  friend bool operator==(const CloudFeedbackLookupTicket&, const CloudFeedbackLookupTicket&) = default;
};

// Asks for several tickets in one go. The list sits under a `tickets` key inside an object, so the
// JSON form is {"tickets":[...]} and not a bare array.
struct CloudFeedbackLookupRequest {
  std::vector<CloudFeedbackLookupTicket> tickets;

  friend bool operator==(const CloudFeedbackLookupRequest&, const CloudFeedbackLookupRequest&) = default;
};

/// One public reply to a ticket.
struct CloudFeedbackReplyPublic {
  std::string reply_id;
  std::string responder_name;
  std::string body_text;
  // Both this and the ticket's own `created_at_ms` are unsigned, so subtracting a later time from
  // an earlier one wraps round to a huge number; compare them before taking a difference.
  std::uint64_t created_at_ms = 0;

  friend bool operator==(const CloudFeedbackReplyPublic&, const CloudFeedbackReplyPublic&) = default;
};

/// The state of one ticket.
struct CloudFeedbackStatusItem {
  // The link back to the ticket that was asked about. The lookup token is not repeated in the
  // status, so match on this id rather than on a position in the list.
  std::string feedback_id;
  std::string product;
  std::string category;
  std::string description_excerpt;
  std::string status;
  // Only the number of screenshots comes back; the images themselves are not part of a status.
  std::uint64_t screenshot_count = 0;
  std::uint64_t created_at_ms = 0;
  // Empty both when nobody has replied and when the key is absent.
  std::vector<CloudFeedbackReplyPublic> replies;

  friend bool operator==(const CloudFeedbackStatusItem&, const CloudFeedbackStatusItem&) = default;
};

/// The reply envelope whose `items` key holds the list (changelog, feedback lookup,
/// announcements).
template <class T>
struct ItemsReply {
  // Stays empty when the reply has no `items` key, so a caller cannot tell that case from a list
  // that was sent empty.
  std::vector<T> items;
  friend bool operator==(const ItemsReply&, const ItemsReply&) = default;
};

}  // namespace tavo::proto::cloud

namespace tavo::json {

// The table ties each JSON key to a member pointer, so renaming a member leaves the key untouched,
// while changing the quoted text changes the wire format. A `required` key has to be there; a
// `defaulted` one may be missing and then leaves the member at its initial value. As an explicit
// specialisation it must be declared before anything uses this record's table.
template <>
inline constexpr auto record_fields<proto::cloud::PublicOAuthProviderBrief> = FieldTable{
    required("provider_code", &proto::cloud::PublicOAuthProviderBrief::provider_code),
    required("display_name", &proto::cloud::PublicOAuthProviderBrief::display_name),
    defaulted("icon_url", &proto::cloud::PublicOAuthProviderBrief::icon_url),
};
// A separate string from the C++ type name: renaming the struct does not change it.
template <>
inline constexpr std::string_view record_name<proto::cloud::PublicOAuthProviderBrief> = "PublicOAuthProviderBrief";
// Only the declaration lives here, with the definition in the .cpp, which is why this header
// includes json/fields.hpp and leaves json/read_record.hpp to the source file.
TAVO_DECLARE_RECORD_READER(proto::cloud::PublicOAuthProviderBrief);

// Both titles have to be present, but the item lists need not be: an entry with just its version,
// date, product and titles reads with two empty lists.
template <>
inline constexpr auto record_fields<proto::cloud::PublicChangelogEntry> = FieldTable{
    required("version", &proto::cloud::PublicChangelogEntry::version),
    required("date", &proto::cloud::PublicChangelogEntry::date),
    required("product", &proto::cloud::PublicChangelogEntry::product),
    required("title_zh", &proto::cloud::PublicChangelogEntry::title_zh),
    required("title_en", &proto::cloud::PublicChangelogEntry::title_en),
    defaulted("items_zh", &proto::cloud::PublicChangelogEntry::items_zh),
    defaulted("items_en", &proto::cloud::PublicChangelogEntry::items_en),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::PublicChangelogEntry> = "PublicChangelogEntry";
TAVO_DECLARE_RECORD_READER(proto::cloud::PublicChangelogEntry);

// Only `id` and `slug` are required. For example, {"id":"a","slug":"b"} reads as an announcement
// with empty texts, both flags false and a publication time of 0. Making another key required
// would turn away announcements that read today.
template <>
inline constexpr auto record_fields<proto::cloud::ClientAnnouncementItem> = FieldTable{
    required("id", &proto::cloud::ClientAnnouncementItem::id),
    required("slug", &proto::cloud::ClientAnnouncementItem::slug),
    defaulted("kind", &proto::cloud::ClientAnnouncementItem::kind),
    defaulted("product_scope", &proto::cloud::ClientAnnouncementItem::product_scope),
    defaulted("title_zh", &proto::cloud::ClientAnnouncementItem::title_zh),
    defaulted("title_en", &proto::cloud::ClientAnnouncementItem::title_en),
    defaulted("summary_zh", &proto::cloud::ClientAnnouncementItem::summary_zh),
    defaulted("summary_en", &proto::cloud::ClientAnnouncementItem::summary_en),
    defaulted("body_text_zh", &proto::cloud::ClientAnnouncementItem::body_text_zh),
    defaulted("body_text_en", &proto::cloud::ClientAnnouncementItem::body_text_en),
    defaulted("body_html_zh", &proto::cloud::ClientAnnouncementItem::body_html_zh),
    defaulted("body_html_en", &proto::cloud::ClientAnnouncementItem::body_html_en),
    defaulted("poster_image_url", &proto::cloud::ClientAnnouncementItem::poster_image_url),
    defaulted("target_url", &proto::cloud::ClientAnnouncementItem::target_url),
    defaulted("canonical_web_url", &proto::cloud::ClientAnnouncementItem::canonical_web_url),
    defaulted("popup_on_launch", &proto::cloud::ClientAnnouncementItem::popup_on_launch),
    defaulted("pinned", &proto::cloud::ClientAnnouncementItem::pinned),
    defaulted("published_at_ms", &proto::cloud::ClientAnnouncementItem::published_at_ms),
    defaulted("published_date", &proto::cloud::ClientAnnouncementItem::published_date),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::ClientAnnouncementItem> = "ClientAnnouncementItem";
TAVO_DECLARE_RECORD_READER(proto::cloud::ClientAnnouncementItem);

// Since no key is required, even {} reads: three empty strings and three optionals without a
// value.
template <>
inline constexpr auto record_fields<proto::cloud::FeedbackSystemDiagnostics> = FieldTable{
    defaulted("os_platform", &proto::cloud::FeedbackSystemDiagnostics::os_platform),
    defaulted("os_version", &proto::cloud::FeedbackSystemDiagnostics::os_version),
    defaulted("cpu_arch", &proto::cloud::FeedbackSystemDiagnostics::cpu_arch),
    defaulted("memory_gb", &proto::cloud::FeedbackSystemDiagnostics::memory_gb),
    defaulted("screen_info", &proto::cloud::FeedbackSystemDiagnostics::screen_info),
    defaulted("extra_summary", &proto::cloud::FeedbackSystemDiagnostics::extra_summary),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::FeedbackSystemDiagnostics> = "FeedbackSystemDiagnostics";
TAVO_DECLARE_RECORD_READER(proto::cloud::FeedbackSystemDiagnostics);

// Unlike the diagnostics, a screenshot has no part that may be left out; its name, type and data
// go together.
template <>
inline constexpr auto record_fields<proto::cloud::FeedbackScreenshotUpload> = FieldTable{
    required("file_name", &proto::cloud::FeedbackScreenshotUpload::file_name),
    required("content_type", &proto::cloud::FeedbackScreenshotUpload::content_type),
    required("data_base64", &proto::cloud::FeedbackScreenshotUpload::data_base64),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::FeedbackScreenshotUpload> = "FeedbackScreenshotUpload";
TAVO_DECLARE_RECORD_READER(proto::cloud::FeedbackScreenshotUpload);

// The smallest submission is a product and a description: {"product":"p","description":"d"} reads
// with empty category and title, no optional values and two empty lists. The nested diagnostics
// and screenshots are read by their own tables above, which therefore have to come first.
template <>
inline constexpr auto record_fields<proto::cloud::CloudFeedbackSubmitRequest> = FieldTable{
    required("product", &proto::cloud::CloudFeedbackSubmitRequest::product),
    defaulted("category", &proto::cloud::CloudFeedbackSubmitRequest::category),
    defaulted("title", &proto::cloud::CloudFeedbackSubmitRequest::title),
    required("description", &proto::cloud::CloudFeedbackSubmitRequest::description),
    defaulted("app_version", &proto::cloud::CloudFeedbackSubmitRequest::app_version),
    defaulted("system_info", &proto::cloud::CloudFeedbackSubmitRequest::system_info),
    defaulted("contact_email", &proto::cloud::CloudFeedbackSubmitRequest::contact_email),
    defaulted("screenshots", &proto::cloud::CloudFeedbackSubmitRequest::screenshots),
    defaulted("diagnostic_log", &proto::cloud::CloudFeedbackSubmitRequest::diagnostic_log),
    defaulted("consented_fields", &proto::cloud::CloudFeedbackSubmitRequest::consented_fields),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudFeedbackSubmitRequest> = "CloudFeedbackSubmitRequest";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudFeedbackSubmitRequest);

// `created_at_ms` is required although the member starts at 0; that initial value only serves a
// receipt built in code and does not stand in for a missing key.
template <>
inline constexpr auto record_fields<proto::cloud::CloudFeedbackSubmitResponse> = FieldTable{
    required("feedback_id", &proto::cloud::CloudFeedbackSubmitResponse::feedback_id),
    required("lookup_token", &proto::cloud::CloudFeedbackSubmitResponse::lookup_token),
    required("created_at_ms", &proto::cloud::CloudFeedbackSubmitResponse::created_at_ms),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudFeedbackSubmitResponse> = "CloudFeedbackSubmitResponse";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudFeedbackSubmitResponse);

// Both keys are required, since one without the other does not identify a ticket.
template <>
inline constexpr auto record_fields<proto::cloud::CloudFeedbackLookupTicket> = FieldTable{
    required("feedback_id", &proto::cloud::CloudFeedbackLookupTicket::feedback_id),
    required("lookup_token", &proto::cloud::CloudFeedbackLookupTicket::lookup_token),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudFeedbackLookupTicket> = "CloudFeedbackLookupTicket";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudFeedbackLookupTicket);

// This record has a table and a name but no reader declaration, and the .cpp defines none either.
// Code that wants a reader for it in the manner of its neighbours needs both of those lines.
// `tickets` is required, so an empty lookup is written as an empty list and not by leaving the key
// out.
template <>
inline constexpr auto record_fields<proto::cloud::CloudFeedbackLookupRequest> = FieldTable{
    required("tickets", &proto::cloud::CloudFeedbackLookupRequest::tickets),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudFeedbackLookupRequest> = "CloudFeedbackLookupRequest";

// Every key of a reply is required. The replies list of a status item holds this type, so this
// table precedes that one.
template <>
inline constexpr auto record_fields<proto::cloud::CloudFeedbackReplyPublic> = FieldTable{
    required("reply_id", &proto::cloud::CloudFeedbackReplyPublic::reply_id),
    required("responder_name", &proto::cloud::CloudFeedbackReplyPublic::responder_name),
    required("body_text", &proto::cloud::CloudFeedbackReplyPublic::body_text),
    required("created_at_ms", &proto::cloud::CloudFeedbackReplyPublic::created_at_ms),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudFeedbackReplyPublic> = "CloudFeedbackReplyPublic";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudFeedbackReplyPublic);

// `named_in_errors("usize")` sets the type name that error texts use for the count; the member
// itself stays a 64-bit unsigned integer. Only `replies` may be absent, which leaves the list
// empty.
template <>
inline constexpr auto record_fields<proto::cloud::CloudFeedbackStatusItem> = FieldTable{
    required("feedback_id", &proto::cloud::CloudFeedbackStatusItem::feedback_id),
    required("product", &proto::cloud::CloudFeedbackStatusItem::product),
    required("category", &proto::cloud::CloudFeedbackStatusItem::category),
    required("description_excerpt", &proto::cloud::CloudFeedbackStatusItem::description_excerpt),
    required("status", &proto::cloud::CloudFeedbackStatusItem::status),
    required("screenshot_count", &proto::cloud::CloudFeedbackStatusItem::screenshot_count).named_in_errors("usize"),
    required("created_at_ms", &proto::cloud::CloudFeedbackStatusItem::created_at_ms),
    defaulted("replies", &proto::cloud::CloudFeedbackStatusItem::replies),
};
template <>
inline constexpr std::string_view record_name<proto::cloud::CloudFeedbackStatusItem> = "CloudFeedbackStatusItem";
TAVO_DECLARE_RECORD_READER(proto::cloud::CloudFeedbackStatusItem);

// A partial specialisation, so one table serves the envelope of any item type. The names below
// work the same way, except that the full specialisation for announcements is the closer match and
// wins over the general one.
template <class T>
inline constexpr auto record_fields<proto::cloud::ItemsReply<T>> = FieldTable{
    defaulted("items", &proto::cloud::ItemsReply<T>::items),
};
// The cloud client names its envelope "Wrap".
template <class T>
inline constexpr std::string_view record_name<proto::cloud::ItemsReply<T>> = "Wrap";
// ... and the announcements' one "Envelope".
template <>
inline constexpr std::string_view record_name<proto::cloud::ItemsReply<proto::cloud::ClientAnnouncementItem>> =
    "Envelope";

}  // namespace tavo::json
