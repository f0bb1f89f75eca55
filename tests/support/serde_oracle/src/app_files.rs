// The records of the application's own files ("account.json", "ui_preferences.json"),
// written by hand from the C++ field tables: read with serde's derive, then written back
// in serde_json's pretty form, which is the files' layout.
#![allow(dead_code)]
use crate::enums::*;
use serde::{Deserialize, Serialize};

fn default_trust_mode() -> String { "trusted".to_string() }
fn default_idle_timeout() -> u32 { 30 }

// The lease as the account file carries it; an absent flavour is left out.
#[derive(Deserialize, Serialize, Debug)]
pub struct DeviceMeshLease {
    pub lease_id: String,
    pub user_id: String,
    pub email: String,
    pub device_id: String,
    pub node_kind: RemoteNodeKind,
    #[serde(default, skip_serializing_if = "Option::is_none")]
    pub apk_flavor: Option<AndroidApkFlavor>,
    pub display_name: String,
    pub os_platform: String,
    pub public_key_hex: String,
    pub policy: serde_json::Value,
    pub issued_at_ms: u64,
    pub expires_at_ms: u64,
    pub signature_hex: String,
}

#[derive(Deserialize, Serialize, Debug)]
pub struct AccountSessionView {
    pub signed_in: bool,
    pub email: Option<String>,
    pub display_name: Option<String>,
    pub avatar: Option<String>,
    pub cloud_url: Option<String>,
    #[serde(default)]
    pub device_id: String,
    #[serde(skip_serializing)]
    pub access_token: Option<String>,
    #[serde(skip_serializing)]
    pub refresh_token: Option<String>,
    pub lease: Option<DeviceMeshLease>,
    #[serde(default)]
    pub cloud_online: bool,
    pub cloud_error: Option<String>,
    #[serde(default = "default_trust_mode")]
    pub trust_mode: String,
    #[serde(default = "default_idle_timeout")]
    pub temp_idle_timeout_mins: u32,
}

#[derive(Deserialize, Serialize, Debug)]
pub struct UiPreferencesView {
    #[serde(skip_serializing_if = "Option::is_none")]
    pub language: Option<String>,
    #[serde(skip_serializing_if = "Option::is_none")]
    pub theme: Option<String>,
    #[serde(default)]
    pub prefer_official_relay_only: bool,
}

// "OK " and the pretty text, or "ERR " and the error (line breaks and backslashes escaped).
pub fn read_and_rewrite<T: serde::de::DeserializeOwned + Serialize>(bytes: &[u8]) -> String {
    match serde_json::from_slice::<T>(bytes) {
        Ok(record) => format!("OK {}", escape(&serde_json::to_string_pretty(&record).unwrap())),
        Err(e) => format!("ERR {}", e),
    }
}

fn escape(text: &str) -> String { text.replace('\\', "\\\\").replace('\n', "\\n") }
