// The desktop settings file ("settings.json" of a VM workspace), written by hand from the
// C++ field table: read from a parsed value with serde's derive, every missing key taking
// its default (the language detected from LC_ALL, LC_MESSAGES and LANG), then written back
// in serde_json's pretty form, which is the file's layout.
use serde::{Deserialize, Serialize};

fn two() -> u32 { 2 }
fn t() -> bool { true }
fn embedded() -> String { "embedded".to_string() }
fn four() -> u8 { 4 }
fn memory() -> u32 { 4096 }
fn resolution() -> (u32, u32) { (1920, 1080) }
fn hz() -> u32 { 144 }
fn keymaps() -> String { "com.tavo.keymaps".to_string() }
fn fifteen() -> u32 { 15 }
fn ask() -> String { "ask".to_string() }
fn cursor() -> String { "default".to_string() }
fn mcp_port() -> u16 { 17580 }
fn dark() -> String { "dark".to_string() }
fn hardware() -> String { "hardware".to_string() }
fn remote_port() -> u16 { 17582 }

fn detect_os_locale_tag() -> String {
    for name in ["LC_ALL", "LC_MESSAGES", "LANG"] {
        let Ok(raw) = std::env::var(name) else { continue };
        let value = raw.trim();
        if value.is_empty() || value.eq_ignore_ascii_case("C") || value.eq_ignore_ascii_case("POSIX") {
            continue;
        }
        let tag = value.split('.').next().unwrap_or("");
        let tag = tag.split('@').next().unwrap_or("");
        if tag.is_empty() {
            continue;
        }
        return tag.replace('_', "-");
    }
    "en-US".to_string()
}

fn default_language() -> String {
    let tag = detect_os_locale_tag();
    if tag.chars().count() < 2 {
        return tag;
    }
    let head: String = tag.chars().take(2).collect::<String>().to_ascii_lowercase();
    if head == "zh" {
        return "zh-CN".to_string();
    }
    if head == "en" {
        return "en-US".to_string();
    }
    tag
}

#[derive(Deserialize, Serialize)]
pub struct AppSettings {
    #[serde(default = "two")] schema_version: u32,
    #[serde(default = "embedded")] display_backend: String,
    #[serde(default)] shared_dir: Option<String>,
    #[serde(default = "four")] default_cores: u8,
    #[serde(default = "memory")] default_memory_mb: u32,
    #[serde(default = "resolution")] default_resolution: (u32, u32),
    #[serde(default = "hz")] default_refresh_rate: u32,
    #[serde(default = "keymaps")] active_keymap_package: String,
    #[serde(default)] tos_acknowledged: bool,
    #[serde(default)] mirror_guest_notifications: bool,
    #[serde(default)] show_fps_overlay: bool,
    #[serde(default = "t")] auto_rotate_window: bool,
    #[serde(default = "t")] background_throttle_enabled: bool,
    #[serde(default = "fifteen")] background_frame_cap: u32,
    #[serde(default)] mute_on_minimize: bool,
    #[serde(default = "t")] prefer_default_adb_port: bool,
    #[serde(default = "t")] boss_key_enabled: bool,
    #[serde(default = "t")] prevent_app_nap: bool,
    #[serde(default)] confirm_on_exit: bool,
    #[serde(default = "ask")] close_action: String,
    #[serde(default = "t")] display_sharpening: bool,
    #[serde(default = "cursor")] viewport_cursor: String,
    #[serde(default = "t")] mcp_enabled: bool,
    #[serde(default = "mcp_port")] mcp_port: u16,
    #[serde(default)] default_root_enabled: bool,
    #[serde(default = "t")] auto_install_open_stores: bool,
    #[serde(default = "t")] deep_optimize_guest: bool,
    #[serde(default = "default_language")] language: String,
    #[serde(default = "dark")] theme: String,
    #[serde(default = "hardware")] gpu_acceleration_mode: String,
    #[serde(default = "t")] hardware_video_decode: bool,
    #[serde(default = "t")] remote_enabled: bool,
    #[serde(default = "remote_port")] remote_port: u16,
    #[serde(default = "t")] remote_dynamic_code_enabled: bool,
    #[serde(default)] remote_security_pin: String,
    #[serde(default)] remote_device_name: String,
    #[serde(default = "t")] adb_compat_enabled: bool,
    #[serde(default)] adb_root_default: bool,
    #[serde(default = "t")] owner_autostart_gui: bool,
    #[serde(default)] compat_bin_dir: Option<String>,
}

// "OK " and the pretty text of the migrated settings, or "ERR " and the error.
pub fn check(bytes: &[u8]) -> String {
    let value: serde_json::Value = match serde_json::from_slice(bytes) {
        Ok(v) => v,
        Err(e) => return format!("ERR {}", e),
    };
    if !value.is_object() {
        return "ERR settings.json root must be a JSON object".to_string();
    }
    match serde_json::from_value::<AppSettings>(value) {
        Ok(mut s) => {
            if s.schema_version < 2 {
                s.schema_version = 2;
            }
            let text = serde_json::to_string_pretty(&s).unwrap();
            format!("OK {}", text.replace('\\', "\\\\").replace('\n', "\\n"))
        }
        Err(e) => format!("ERR {}", e),
    }
}
