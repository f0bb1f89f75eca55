// The argument frame of the command bridge: each argument is read with serde from the
// member under its key, in the command's order; a missing required key and the wrapper
// around every failure are the frame's own texts. A case is "<name>|<signature>\n<json>",
// the signature being the C++ table's ("key:kind", "key:kind?", "@handle").
#![allow(dead_code)]
use serde::de::DeserializeOwned;
use serde::Deserialize;
use serde_json::Value;

#[derive(Deserialize)]
struct TouchSlotCommand {
    slot: u32,
    tracking_id: i32,
    x: u32,
    y: u32,
    pressure: u16,
}

#[derive(Deserialize)]
struct RemoteAppLaunchUri {
    host: String,
    target: String,
    package_name: String,
    orientation: Option<String>,
    standalone: bool,
    title: Option<String>,
    addr: Option<String>,
}

#[derive(Deserialize)]
struct FeedbackSystemDiagnostics {
    #[serde(default)]
    os_platform: String,
    #[serde(default)]
    os_version: String,
    #[serde(default)]
    cpu_arch: String,
    memory_gb: Option<u32>,
    screen_info: Option<String>,
    extra_summary: Option<String>,
}

#[derive(Deserialize)]
struct FeedbackScreenshotUpload {
    file_name: String,
    content_type: String,
    data_base64: String,
}

#[derive(Deserialize)]
struct CloudFeedbackSubmitRequest {
    product: String,
    #[serde(default)]
    category: String,
    #[serde(default)]
    title: String,
    description: String,
    app_version: Option<String>,
    system_info: Option<FeedbackSystemDiagnostics>,
    contact_email: Option<String>,
    #[serde(default)]
    screenshots: Vec<FeedbackScreenshotUpload>,
    diagnostic_log: Option<String>,
    #[serde(default)]
    consented_fields: Vec<String>,
}

#[derive(Deserialize)]
struct CloudFeedbackLookupTicket {
    feedback_id: String,
    lookup_token: String,
}

fn as_type<T: DeserializeOwned>(v: &Value) -> Result<(), String> {
    serde_json::from_value::<T>(v.clone()).map(|_| ()).map_err(|e| e.to_string())
}

fn read_kind(kind: &str, v: &Value) -> Result<(), String> {
    match kind {
        "text" => as_type::<String>(v),
        "bool" => as_type::<bool>(v),
        "u8" => as_type::<u8>(v),
        "u16" => as_type::<u16>(v),
        "u32" => as_type::<u32>(v),
        "u64" => as_type::<u64>(v),
        "i16" => as_type::<i16>(v),
        "i32" => as_type::<i32>(v),
        "f32" => as_type::<f32>(v),
        "f64" => as_type::<f64>(v),
        "text[]" => as_type::<Vec<String>>(v),
        "bytes" => as_type::<Vec<u8>>(v),
        "TouchSlotCommand[]" => as_type::<Vec<TouchSlotCommand>>(v),
        "RemoteAppLaunchUri" => as_type::<RemoteAppLaunchUri>(v),
        "CloudFeedbackSubmitRequest" => as_type::<CloudFeedbackSubmitRequest>(v),
        "CloudFeedbackLookupTicket[]" => as_type::<Vec<CloudFeedbackLookupTicket>>(v),
        other => Err(format!("oracle: no kind {}", other)),
    }
}

pub fn check(case: &[u8]) -> String {
    let text = String::from_utf8_lossy(case);
    let (head, payload) = text.split_once('\n').unwrap_or((&text, ""));
    let (name, signature) = head.split_once('|').unwrap_or((head, ""));
    let object: serde_json::Map<String, Value> = match serde_json::from_str(payload) {
        Ok(o) => o,
        Err(e) => return format!("ERR oracle: payload {}", e),
    };
    for token in signature.split(' ').filter(|t| !t.is_empty() && !t.starts_with('@')) {
        let (key, kind) = token.split_once(':').unwrap();
        let (kind, optional) = match kind.strip_suffix('?') {
            Some(k) => (k, true),
            None => (kind, false),
        };
        let wrap = |reason: String| format!("ERR invalid args `{}` for command `{}`: {}", key, name, reason);
        match object.get(key) {
            None => {
                if !optional {
                    return wrap(format!("command {} missing required key {}", name, key));
                }
            }
            Some(Value::Null) if optional => {}
            Some(v) => {
                if let Err(e) = read_kind(kind, v) {
                    return wrap(e);
                }
            }
        }
    }
    "OK".to_string()
}
