// The enumerations of the request records, under the names (and in the order) in which
// our reader accepts and lists them.
use serde::{Deserialize, Serialize};

#[derive(Deserialize, Debug)]
pub enum VideoFrameCodec { RawRgba, ZlibRgba, H264AnnexB, HevcAnnexB, Png, ZlibRgb565, ZlibRgb565Delta }

#[derive(Deserialize, Serialize, Debug)]
#[serde(rename_all = "snake_case")]
pub enum RemoteNodeKind {
    TavoVmInstance, AndroidDevice, WindowsDesktop, MacOsDesktop, LinuxDesktop, LinuxServer,
    HarmonyOsMobile, HarmonyOsDesktop,
}

#[derive(Deserialize, Serialize, Debug)]
#[serde(rename_all = "snake_case")]
pub enum AndroidApkFlavor { Controller, Agent, Full }

// Every accepted name as its own variant, so that the unknown-variant list is complete.
#[derive(Deserialize, Debug)]
#[serde(rename_all = "snake_case")]
pub enum StreamQualityPreset {
    Auto, Lossless, Native, Original, P2k, P4k, Ultra, Balanced, P1080, P720, Smooth, Low, UltraLow,
}
