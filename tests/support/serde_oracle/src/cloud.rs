// The cloud records, written by hand from the C++ field tables, read on each of the four
// entry points: "reply" (bytes, UTF-8 checked), "text", "held" (buffered first as serde's
// Content, as a payload that came before its type) and "value" (a parsed serde_json
// Value: keys sorted, a repeated key's last value, no positions).
#![allow(dead_code)]
use crate::enums::*;
use crate::records::{DeviceMeshLease, DynamicNetworkProfile, RemoteTargetSummary};
use serde::de::{DeserializeOwned, Deserializer, SeqAccess, Visitor};
use serde::Deserialize;
use serde::__private::de::{Content, ContentDeserializer};
use std::cell::RefCell;
use std::fmt;
use std::marker::PhantomData;

thread_local! {
    // The indices of the entries that the last entry-by-entry list left out.
    static SKIPPED: RefCell<Vec<usize>> = RefCell::new(Vec::new());
}

// A list of directory entries read entry by entry, as ours does: each element must be
// well-formed JSON, but one that does not read as T is left out and its index kept.
pub struct EntryList<T>(PhantomData<T>);

impl<T> Default for EntryList<T> {
    fn default() -> Self {
        EntryList(PhantomData)
    }
}

impl<'de, T: DeserializeOwned> Deserialize<'de> for EntryList<T> {
    fn deserialize<D: Deserializer<'de>>(d: D) -> Result<Self, D::Error> {
        struct Entries<T>(PhantomData<T>);
        impl<'de, T: DeserializeOwned> Visitor<'de> for Entries<T> {
            type Value = EntryList<T>;
            fn expecting(&self, f: &mut fmt::Formatter) -> fmt::Result {
                f.write_str("a sequence")
            }
            fn visit_seq<A: SeqAccess<'de>>(self, mut seq: A) -> Result<Self::Value, A::Error> {
                let mut index = 0usize;
                while let Some(entry) = seq.next_element::<Content<'de>>()? {
                    if T::deserialize(ContentDeserializer::<A::Error>::new(entry)).is_err() {
                        SKIPPED.with(|s| s.borrow_mut().push(index));
                    }
                    index += 1;
                }
                Ok(EntryList(PhantomData))
            }
        }
        d.deserialize_seq(Entries(PhantomData))
    }
}

#[derive(Deserialize)]
pub struct MeshNodeSummary {
    device_id: String,
    user_id: String,
    display_name: String,
    os_platform: String,
    node_kind: RemoteNodeKind,
    #[serde(default)]
    apk_flavor: Option<AndroidApkFlavor>,
    #[serde(default)]
    public_key_hex: Option<String>,
    online: bool,
    trp_port: u16,
    #[serde(default)]
    lan_addrs: Vec<String>,
    #[serde(default)]
    wan_addrs: Vec<String>,
    requires_pin: bool,
    #[serde(default)]
    targets: Vec<RemoteTargetSummary>,
    last_seen_ms: u64,
}

#[derive(Deserialize)]
pub struct MeshDeviceRegistration {
    device_id: String,
    display_name: String,
    os_platform: String,
    node_kind: RemoteNodeKind,
    #[serde(default)]
    apk_flavor: Option<AndroidApkFlavor>,
    #[serde(default)]
    public_key_hex: String,
    trp_port: u16,
    #[serde(default)]
    lan_addrs: Vec<String>,
    #[serde(default)]
    wan_addrs: Vec<String>,
    requires_pin: bool,
    #[serde(default)]
    targets: Vec<RemoteTargetSummary>,
}

#[derive(Deserialize)]
pub struct SelfHostedRelayNode {
    id: String,
    name: String,
    ws_url: String,
    access_token: Option<String>,
    server_pubkey_hex: Option<String>,
}

#[derive(Deserialize)]
pub struct SelfHostedPeerSummary {
    device_id: String,
    peer_code: String,
    display_name: String,
    os_platform: String,
    node_kind: RemoteNodeKind,
    #[serde(default)]
    apk_flavor: Option<AndroidApkFlavor>,
    online: bool,
    trp_port: u16,
    #[serde(default)]
    lan_addrs: Vec<String>,
    #[serde(default)]
    wan_addrs: Vec<String>,
    requires_pin: bool,
    #[serde(default)]
    targets: Vec<RemoteTargetSummary>,
    last_seen_ms: u64,
}

#[derive(Deserialize)]
pub struct SelfHostedPeersResponse {
    peers: Vec<SelfHostedPeerSummary>,
}

#[derive(Deserialize)]
pub struct CloudLoginResponse {
    user_id: String,
    email: String,
    display_name: String,
    #[serde(default)]
    avatar: String,
    access_token: String,
    #[serde(default)]
    refresh_token: String,
    policy: serde_json::Value,
    lease: DeviceMeshLease,
}

#[derive(Deserialize)]
pub struct CloudUserProfileResponse {
    user_id: String,
    email: String,
    display_name: String,
    #[serde(default)]
    avatar: String,
    updated_at_ms: u64,
}

#[derive(Deserialize)]
pub struct CloudForgotPasswordResponse {
    ok: bool,
    cooldown_secs: u32,
}

#[derive(Deserialize)]
pub struct CloudPolicyRefreshResponse {
    user_id: String,
    #[serde(default)]
    display_name: String,
    #[serde(default)]
    avatar: String,
    policy: serde_json::Value,
    lease: DeviceMeshLease,
}

#[derive(Deserialize)]
pub struct PublicOAuthProviderBrief {
    provider_code: String,
    display_name: String,
    #[serde(default)]
    icon_url: String,
}

#[derive(Deserialize)]
pub struct PublicChangelogEntry {
    version: String,
    date: String,
    product: String,
    title_zh: String,
    title_en: String,
    #[serde(default)]
    items_zh: Vec<String>,
    #[serde(default)]
    items_en: Vec<String>,
}

#[derive(Deserialize)]
pub struct Wrap<T> {
    #[serde(default = "Vec::new")]
    items: Vec<T>,
}

#[derive(Deserialize)]
pub struct ClientAnnouncementItem {
    id: String,
    slug: String,
    #[serde(default)]
    kind: String,
    #[serde(default)]
    product_scope: String,
    #[serde(default)]
    title_zh: String,
    #[serde(default)]
    title_en: String,
    #[serde(default)]
    summary_zh: String,
    #[serde(default)]
    summary_en: String,
    #[serde(default)]
    body_text_zh: String,
    #[serde(default)]
    body_text_en: String,
    #[serde(default)]
    body_html_zh: String,
    #[serde(default)]
    body_html_en: String,
    #[serde(default)]
    poster_image_url: String,
    #[serde(default)]
    target_url: String,
    #[serde(default)]
    canonical_web_url: String,
    #[serde(default)]
    popup_on_launch: bool,
    #[serde(default)]
    pinned: bool,
    #[serde(default)]
    published_at_ms: u64,
    #[serde(default)]
    published_date: String,
}

#[derive(Deserialize)]
pub struct Envelope {
    #[serde(default)]
    items: Vec<ClientAnnouncementItem>,
}

#[derive(Deserialize)]
pub struct WhoAmIBody {
    #[serde(default)]
    observed_ip: String,
}

#[derive(Deserialize)]
pub struct OfficialRelayNodeCert {
    node_id: String,
    display_name: String,
    region: String,
    ws_url: String,
    node_pubkey_hex: String,
    issued_at_ms: u64,
    expires_at_ms: u64,
    signature_hex: String,
}

#[derive(Deserialize)]
pub struct RelayNodesBody {
    authority_pubkey_hex: String,
    nodes: EntryList<OfficialRelayNodeCert>,
}

#[derive(Deserialize)]
pub struct RelaySessionTicket {
    session_id: String,
    target_device_id: String,
    relay_ws_url: String,
    controller_token: String,
    host_token: String,
    policy: serde_json::Value,
    created_at_ms: u64,
    #[serde(default)]
    relay_node_id: Option<String>,
    #[serde(default)]
    official_verified: bool,
    #[serde(default = "no_entries")]
    standby_candidates: EntryList<OfficialRelayNodeCert>,
}

fn no_entries<T>() -> EntryList<T> { EntryList(PhantomData) }

#[derive(Deserialize)]
pub struct RelayTransportCapabilities {
    protocol_version: u32,
    max_parallel_lanes: u8,
    supports_raw_stream: bool,
    supports_udp_fast: bool,
    supports_diag_speedtest: bool,
    socket_buf_mb: u32,
    #[serde(default)]
    effective_session_kbps: Option<u32>,
}

#[derive(Deserialize)]
pub struct SignedCloudEndpointDirective {
    primary_cloud_base_url: String,
    #[serde(default)]
    fallback_cloud_base_urls: Vec<String>,
    issued_at_ms: u64,
    expires_at_ms: u64,
    signature_hex: String,
}

#[derive(Deserialize)]
#[serde(rename_all = "snake_case")]
pub enum OtaArtifactKind { UiBundle, CorePatch }

fn yes() -> bool { true }

#[derive(Deserialize)]
pub struct SignedClientOtaArtifact {
    id: String,
    product: String,
    kind: OtaArtifactKind,
    platform: String,
    channel: String,
    version: String,
    baseline_semver: String,
    required_ipc_abi: u32,
    #[serde(default)]
    min_native_version: String,
    download_url: String,
    sha256_hex: String,
    file_size_bytes: u64,
    #[serde(default = "yes")]
    enabled: bool,
    issued_at_ms: u64,
    expires_at_ms: u64,
    signature_hex: String,
}

#[derive(Deserialize)]
pub struct ClientOtaManifestResponse {
    product: String,
    platform_slot: String,
    authority_pubkey_hex: String,
    recommended_action: String,
    #[serde(default)]
    is_major_baseline_update: bool,
    #[serde(default)]
    ui_bundle: Option<SignedClientOtaArtifact>,
    #[serde(default)]
    core_patch: Option<SignedClientOtaArtifact>,
    #[serde(default)]
    latest_full_version: Option<String>,
    #[serde(default)]
    latest_full_url: Option<String>,
    #[serde(default)]
    latest_full_sha256: Option<String>,
    #[serde(default)]
    latest_full_size_bytes: u64,
    #[serde(default)]
    latest_full_file_name: String,
    #[serde(default)]
    target_changelog: Option<PublicChangelogEntry>,
}

#[derive(Deserialize)]
pub struct SignedRelayUpdateManifest {
    product: String,
    platform: String,
    version: String,
    sha256_hex: String,
    binary_size_bytes: u64,
    issued_at_ms: u64,
    expires_at_ms: u64,
    signature_hex: String,
}

#[derive(Deserialize)]
pub struct FeedbackSystemDiagnostics {
    #[serde(default)]
    os_platform: String,
    #[serde(default)]
    os_version: String,
    #[serde(default)]
    cpu_arch: String,
    #[serde(default)]
    memory_gb: Option<u32>,
    #[serde(default)]
    screen_info: Option<String>,
    #[serde(default)]
    extra_summary: Option<String>,
}

#[derive(Deserialize)]
pub struct FeedbackScreenshotUpload {
    file_name: String,
    content_type: String,
    data_base64: String,
}

#[derive(Deserialize)]
pub struct CloudFeedbackSubmitRequest {
    product: String,
    #[serde(default)]
    category: String,
    #[serde(default)]
    title: String,
    description: String,
    #[serde(default)]
    app_version: Option<String>,
    #[serde(default)]
    system_info: Option<FeedbackSystemDiagnostics>,
    #[serde(default)]
    contact_email: Option<String>,
    #[serde(default)]
    screenshots: Vec<FeedbackScreenshotUpload>,
    #[serde(default)]
    diagnostic_log: Option<String>,
    #[serde(default)]
    consented_fields: Vec<String>,
}

#[derive(Deserialize)]
pub struct CloudFeedbackSubmitResponse {
    feedback_id: String,
    lookup_token: String,
    created_at_ms: u64,
}

#[derive(Deserialize)]
pub struct CloudFeedbackReplyPublic {
    reply_id: String,
    responder_name: String,
    body_text: String,
    created_at_ms: u64,
}

#[derive(Deserialize)]
pub struct CloudFeedbackStatusItem {
    feedback_id: String,
    product: String,
    category: String,
    description_excerpt: String,
    status: String,
    screenshot_count: usize,
    created_at_ms: u64,
    #[serde(default)]
    replies: Vec<CloudFeedbackReplyPublic>,
}

#[derive(Deserialize)]
#[serde(rename_all = "snake_case")]
pub enum DeviceTrustMode { Trusted, Temporary }

fn trusted() -> DeviceTrustMode { DeviceTrustMode::Trusted }
fn thirty() -> u32 { 30 }

#[derive(Deserialize)]
pub struct CloudQrCreateResponse {
    qr_id: String,
    secret: String,
    expires_at_ms: u64,
}

#[derive(Deserialize)]
pub struct CloudQrStatusResponse {
    status: String,
    #[serde(default)]
    scanner_email: Option<String>,
    #[serde(default)]
    scanner_name: Option<String>,
    #[serde(default = "trusted")]
    trust_mode: DeviceTrustMode,
    #[serde(default = "thirty")]
    idle_timeout_mins: u32,
    #[serde(default)]
    login: Option<CloudLoginResponse>,
}

#[derive(Deserialize)]
pub struct CloudAppSsoStartResponse {
    ticket_id: String,
    verification_code: String,
    authorize_url: String,
    control_origin: String,
    expires_at_ms: u64,
    #[serde(default)]
    oauth_providers: Vec<PublicOAuthProviderBrief>,
}

#[derive(Deserialize)]
pub struct CloudAppSsoPollResponse {
    status: String,
    #[serde(default)]
    approved_email: Option<String>,
    #[serde(default)]
    approved_name: Option<String>,
    #[serde(default = "trusted")]
    trust_mode: DeviceTrustMode,
    #[serde(default = "thirty")]
    idle_timeout_mins: u32,
    #[serde(default)]
    login: Option<CloudLoginResponse>,
}

#[derive(Deserialize)]
pub struct CloudDeviceEnrollCreateResponse {
    enroll_token: String,
    expires_at_ms: u64,
    #[serde(default)]
    preset_name: Option<String>,
    #[serde(default)]
    allow_mcp: bool,
}

#[derive(Deserialize)]
pub struct CloudDeviceEnrollRedeemResponse {
    login: CloudLoginResponse,
    #[serde(default)]
    preset_name: Option<String>,
    #[serde(default)]
    allow_mcp: bool,
}

fn read<T: DeserializeOwned>(entry: &str, bytes: &[u8]) -> Result<(), String> {
    let outcome = match entry {
        "reply" => serde_json::from_slice::<T>(bytes).map(|_| ()),
        "text" => serde_json::from_str::<T>(&String::from_utf8_lossy(bytes)).map(|_| ()),
        "held" => {
            let text = String::from_utf8_lossy(bytes).into_owned();
            let content: Content = match serde_json::from_str(&text) {
                Ok(c) => c,
                Err(e) => return Err(e.to_string()),
            };
            T::deserialize(ContentDeserializer::<serde_json::Error>::new(content)).map(|_| ())
        }
        _ => match serde_json::from_slice::<serde_json::Value>(bytes) {
            Ok(v) => serde_json::from_value::<T>(v).map(|_| ()),
            Err(e) => return Err(e.to_string()),
        },
    };
    outcome.map_err(|e| e.to_string())
}

// The signalling envelope: the tag under "type", the variant's fields under "payload";
// "policy" is any JSON value.
#[derive(Deserialize)]
#[serde(tag = "type", content = "payload", rename_all = "snake_case")]
pub enum SignalEnvelope {
    AuthenticateSession {
        access_token: String,
        #[serde(default)]
        controller_device_id: String,
    },
    RegisterDevice {
        access_token: String,
        registration: MeshDeviceRegistration,
    },
    Registered {
        device_id: String,
        policy: serde_json::Value,
        nodes: EntryList<MeshNodeSummary>,
        #[serde(default)]
        network_profile: Option<DynamicNetworkProfile>,
        #[serde(default)]
        relay_nodes: EntryList<OfficialRelayNodeCert>,
        #[serde(default)]
        display_name: String,
        #[serde(default)]
        avatar: String,
    },
    Heartbeat {
        device_id: String,
        targets: Vec<RemoteTargetSummary>,
        #[serde(default)]
        lan_addrs: Vec<String>,
        #[serde(default)]
        wan_addrs: Vec<String>,
    },
    HeartbeatAck {
        #[serde(default)]
        server_time_ms: u64,
    },
    DirectorySnapshot {
        nodes: EntryList<MeshNodeSummary>,
    },
    RelayOpen {
        session_id: String,
        host_device_id: String,
        relay_ws_url: String,
        host_token: String,
        policy: serde_json::Value,
        #[serde(default)]
        is_self_hosted: bool,
        #[serde(default)]
        relay_cert: Option<OfficialRelayNodeCert>,
    },
    EphemeralSelfHostedBridge {
        target_device_id: String,
        session_id: String,
        relay_ws_url: String,
        host_token: String,
    },
    PunchHoleRequest {
        target_device_id: String,
        session_id: String,
        controller_addrs: Vec<String>,
    },
    PunchHoleOffer {
        session_id: String,
        controller_device_id: String,
        peer_addrs: Vec<String>,
    },
    PunchHoleReady {
        target_device_id: String,
        session_id: String,
        host_addrs: Vec<String>,
    },
    PolicyUpdated {
        policy: serde_json::Value,
    },
    ProfileUpdated {
        display_name: String,
        #[serde(default)]
        avatar: String,
        #[serde(default)]
        updated_at_ms: u64,
    },
    NetworkProfileUpdated {
        network_profile: DynamicNetworkProfile,
    },
    CloudEndpointMigrated {
        directive: SignedCloudEndpointDirective,
    },
    RemoteAccountSignOut {
        target_device_id: String,
        #[serde(default)]
        reason: String,
    },
    RelayTrafficReceipt {
        session_id: String,
        role: String,
        tx_bytes: u64,
        rx_bytes: u64,
        #[serde(default)]
        closed: bool,
    },
    Error {
        code: String,
        message: String,
    },
}

// "OK" or "ERR <text>" for `record` read on `entry`; "OK" is followed by " skipped" and
// the indices of the entries an entry-by-entry list left out, when there are any.
pub fn check(record: &str, entry: &str, bytes: &[u8]) -> String {
    SKIPPED.with(|s| s.borrow_mut().clear());
    let outcome = match record {
        "MeshNodeSummary" => read::<MeshNodeSummary>(entry, bytes),
        "MeshDeviceRegistration" => read::<MeshDeviceRegistration>(entry, bytes),
        "SelfHostedRelayNode" => read::<SelfHostedRelayNode>(entry, bytes),
        "SelfHostedPeersResponse" => read::<SelfHostedPeersResponse>(entry, bytes),
        "CloudLoginResponse" => read::<CloudLoginResponse>(entry, bytes),
        "CloudUserProfileResponse" => read::<CloudUserProfileResponse>(entry, bytes),
        "CloudForgotPasswordResponse" => read::<CloudForgotPasswordResponse>(entry, bytes),
        "CloudPolicyRefreshResponse" => read::<CloudPolicyRefreshResponse>(entry, bytes),
        "PublicOAuthProviderBriefList" => read::<Vec<PublicOAuthProviderBrief>>(entry, bytes),
        "ChangelogWrap" => read::<Wrap<PublicChangelogEntry>>(entry, bytes),
        "FeedbackWrap" => read::<Wrap<CloudFeedbackStatusItem>>(entry, bytes),
        "CloudFeedbackSubmitRequest" => read::<CloudFeedbackSubmitRequest>(entry, bytes),
        "CloudFeedbackSubmitResponse" => read::<CloudFeedbackSubmitResponse>(entry, bytes),
        "CloudQrCreateResponse" => read::<CloudQrCreateResponse>(entry, bytes),
        "CloudQrStatusResponse" => read::<CloudQrStatusResponse>(entry, bytes),
        "CloudAppSsoStartResponse" => read::<CloudAppSsoStartResponse>(entry, bytes),
        "CloudAppSsoPollResponse" => read::<CloudAppSsoPollResponse>(entry, bytes),
        "CloudDeviceEnrollCreateResponse" => read::<CloudDeviceEnrollCreateResponse>(entry, bytes),
        "CloudDeviceEnrollRedeemResponse" => read::<CloudDeviceEnrollRedeemResponse>(entry, bytes),
        "AnnouncementEnvelope" => read::<Envelope>(entry, bytes),
        "WhoAmIBody" => read::<WhoAmIBody>(entry, bytes),
        "DeviceMeshLease" => read::<DeviceMeshLease>(entry, bytes),
        "OfficialRelayNodeCert" => read::<OfficialRelayNodeCert>(entry, bytes),
        "RelayNodesBody" => read::<RelayNodesBody>(entry, bytes),
        "RelaySessionTicket" => read::<RelaySessionTicket>(entry, bytes),
        "RelayTransportCapabilities" => read::<RelayTransportCapabilities>(entry, bytes),
        "SignedCloudEndpointDirective" => read::<SignedCloudEndpointDirective>(entry, bytes),
        "SignedClientOtaArtifact" => read::<SignedClientOtaArtifact>(entry, bytes),
        "ClientOtaManifestResponse" => read::<ClientOtaManifestResponse>(entry, bytes),
        "SignedRelayUpdateManifest" => read::<SignedRelayUpdateManifest>(entry, bytes),
        "SignalEnvelope" => read::<SignalEnvelope>(entry, bytes),
        _ => Err(format!("unknown record {}", record)),
    };
    match outcome {
        Ok(()) => {
            let skipped = SKIPPED.with(|s| s.borrow().iter().map(|k| k.to_string()).collect::<Vec<_>>());
            if skipped.is_empty() { "OK".to_string() } else { format!("OK skipped {}", skipped.join(",")) }
        }
        Err(e) => format!("ERR {}", e),
    }
}
