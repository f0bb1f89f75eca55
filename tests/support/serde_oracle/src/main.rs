// Reads cases from standard input, each as "<length>\n<bytes>", and prints one line per
// case: "OK" or "ERR <error text>" (line breaks in the text escaped as \n).
mod enums;
mod records;

use std::io::{BufRead, Read, Write};

fn main() {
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
        let text = String::from_utf8_lossy(&buf);
        match serde_json::from_str::<records::TrpRpcRequest>(&text) {
            Ok(_) => writeln!(out, "OK").unwrap(),
            Err(e) => writeln!(out, "ERR {}", e.to_string().replace('\n', "\\n")).unwrap(),
        }
    }
}
