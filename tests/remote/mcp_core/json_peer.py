#!/usr/bin/env python3
"""The MCP engine's JSON peer: Python's own json module and a plain Levenshtein distance.

usage: json_peer.py pretty DIR     writes NAME.py.txt beside each NAME.json in DIR:
                                   json.dumps(indent=2, sort_keys=True), characters unescaped
       json_peer.py schemas FILE   meta-validates the inputSchema of every tool listed in
                                   the tools/list result in FILE; prints name=ok or name=<why>
       json_peer.py suggest FILE   for each line of FILE (a requested tool name, JSON-quoted)
                                   prints index=suggestion (empty: none)
"""
import json
import os
import sys

ALIASES = {
    "tavo_exec_command": ["tavo_run", "tavo_exec", "tavo_shell", "tavo_run_command", "tavo_terminal_exec"],
    "tavo_screen_capture": ["tavo_snap", "tavo_capture", "tavo_screenshot", "tavo_screen_shot"],
    "tavo_pointer_action": ["tavo_tap", "tavo_drag", "tavo_click", "tavo_mouse"],
    "tavo_keyboard_key": ["tavo_key", "tavo_hotkey", "tavo_shortcut", "tavo_press_key"],
    "tavo_keyboard_type": ["tavo_type", "tavo_type_text"],
    "tavo_paste_text": ["tavo_paste"],
    "tavo_system_state": ["tavo_state", "tavo_status", "tavo_get_state", "tavo_get_status", "tavo_host_state"],
    "tavo_fs_list": ["tavo_ls", "tavo_list_files"],
    "tavo_fs_stat": ["tavo_stat"],
    "tavo_fs_mkdir": ["tavo_mkdir"],
    "tavo_fs_delete": ["tavo_rm", "tavo_remove", "tavo_delete", "tavo_delete_file"],
    "tavo_tunnel_open": ["tavo_tunnel", "tavo_forward", "tavo_port_forward"],
    "tavo_list_devices": ["tavo_devices"],
}


def levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j - 1] + (ca != cb), prev[j] + 1, cur[j - 1] + 1))
        prev = cur
    return prev[-1]


def suggest(name, catalogue):
    name = name.strip()  # str.strip() removes Unicode white space
    if not name:
        return ""
    normal = "".join(c.lower() if "A" <= c <= "Z" else c for c in name).replace("-", "_")
    candidate = normal if normal.startswith("tavo_") else "tavo_" + normal
    for tool, aliases in ALIASES.items():
        if candidate in aliases:
            return tool
    best = min(catalogue, key=lambda t: (levenshtein(candidate, t), catalogue.index(t)))
    return best if levenshtein(candidate, best) <= 6 else ""


def main():
    mode, where = sys.argv[1], sys.argv[2]
    if mode == "pretty":
        for entry in sorted(os.listdir(where)):
            if entry.endswith(".json"):
                with open(os.path.join(where, entry), encoding="utf-8") as f:
                    value = json.load(f)
                with open(os.path.join(where, entry[:-5] + ".py.txt"), "w", encoding="utf-8") as f:
                    f.write(json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False))
                print(entry + "=ok")
    elif mode == "schemas":
        import jsonschema
        with open(where, encoding="utf-8") as f:
            tools = json.load(f)["tools"]
        for tool in tools:
            try:
                schema = tool["inputSchema"]
                jsonschema.Draft7Validator.check_schema(schema)
                jsonschema.Draft202012Validator.check_schema(schema)
                # The empty call of a tool without required arguments is valid; any unknown
                # argument is refused by additionalProperties false.
                validator = jsonschema.Draft202012Validator(schema)
                if not schema["required"]:
                    validator.validate({})
                if validator.is_valid({"no_such_argument": 1}):
                    raise ValueError("an unknown argument passed")
                print(tool["name"] + "=ok")
            except Exception as e:  # every failure is reported by name
                print(tool["name"] + "=" + str(e).splitlines()[0])
    elif mode == "suggest":
        catalogue = sys.argv[3].split(",")
        with open(where, encoding="utf-8") as f:
            for i, line in enumerate(f):
                print(f"{i}={suggest(json.loads(line), catalogue)}")


if __name__ == "__main__":
    main()
