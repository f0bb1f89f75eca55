// Reads cases from standard input, each as "<length>\n<bytes>", and prints one line per
// case: "OK" or "ERR <error text>" (line breaks in the text escaped as \n). The cases are
// requests, or events when the first argument is "event"; with "account" or
// "ui_preferences" they are the application's files, and "OK" is followed by the record
// written back in the file's layout; with "command_args" they are the arguments of a
// bridge command (see command_args.rs); with "siphash13" they are byte streams and the
// line is the stream's SipHash-1-3 under the all-zero key, in decimal; with
// "cloud:<record>:<entry>" they are cloud records read on one entry point (cloud.rs);
// with "vm_settings" they are desktop settings files (vm_settings.rs).
mod app_files;
mod cloud;
mod command_args;
mod enums;
mod records;
mod vm_settings;

use std::hash::Hasher;
use std::io::{BufRead, Read, Write};

fn main() {
    let mode = std::env::args().nth(1).unwrap_or_default();
    let events = mode == "event";
    let stdin = std::io::stdin();
    let mut input = stdin.lock();
    let out = std::io::stdout();
    let mut out = out.lock();
    loop {
        let mut header = String::new();
        if input.read_line(&mut header).unwrap() == 0 {
            break;
        }
        let len: usize = header.trim().parse().unwrap();
        let mut buf = vec![0u8; len];
        input.read_exact(&mut buf).unwrap();
        if mode == "siphash13" {
            let mut hasher = siphasher::sip::SipHasher13::new_with_keys(0, 0);
            hasher.write(&buf);
            writeln!(out, "{}", hasher.finish()).unwrap();
            continue;
        }
        if let Some(target) = mode.strip_prefix("cloud:") {
            let (record, entry) = target.split_once(':').unwrap_or((target, "text"));
            writeln!(out, "{}", cloud::check(record, entry, &buf).replace('\n', "\\n")).unwrap();
            continue;
        }
        if mode == "vm_settings" {
            writeln!(out, "{}", vm_settings::check(&buf).replace('\n', "\\n")).unwrap();
            continue;
        }
        if mode == "command_args" {
            writeln!(out, "{}", command_args::check(&buf).replace('\n', "\\n")).unwrap();
            continue;
        }
        if mode == "account" || mode == "ui_preferences" {
            let line = if mode == "account" {
                app_files::read_and_rewrite::<app_files::AccountSessionView>(&buf)
            } else {
                app_files::read_and_rewrite::<app_files::UiPreferencesView>(&buf)
            };
            writeln!(out, "{}", line.replace('\n', "\\n")).unwrap();
            continue;
        }
        let text = String::from_utf8_lossy(&buf);
        let result = if events {
            serde_json::from_str::<records::TrpRpcMessage>(&text).map(|_| ())
        } else {
            serde_json::from_str::<records::TrpRpcRequest>(&text).map(|_| ())
        };
        match result {
            Ok(()) => writeln!(out, "OK").unwrap(),
            Err(e) => writeln!(out, "ERR {}", e.to_string().replace('\n', "\\n")).unwrap(),
        }
    }
}
