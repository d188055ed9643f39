#!/usr/bin/env python3
"""Plays an assistant host for trying the server out by hand.

Starts the server, initialises a session, lists the tools, calls one tool
with the arguments given on the command line and prints the tool's text.

    scripts/host.py get_forecast latitude=39.7456 longitude=-97.0892
    scripts/host.py get_alerts state=CA
    scripts/host.py --list

Arguments are NAME=VALUE; a VALUE that reads as a JSON number, true, false
or null is sent as such, anything else as a string.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.path.join(HERE, "..", "build", "release", "src", "weather", "weather")


def parse_value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def is_structured_copy(text, result):
    """Reports whether a text block only repeats the structured content as JSON."""
    if "structuredContent" not in result:
        return False
    try:
        return json.loads(text) == result["structuredContent"]
    except ValueError:
        return False


class Host:
    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8")
        self.next_id = 0

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def call(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("server closed its output")
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise SystemExit(f"{method}: error {answer['error']}")
                return answer["result"]

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=DEFAULT_SERVER, help="path of the weather executable")
    ap.add_argument("--list", action="store_true", help="only list the tools")
    ap.add_argument("tool", nargs="?")
    ap.add_argument("args", nargs="*", metavar="NAME=VALUE")
    opts = ap.parse_args()
    if not opts.list and not opts.tool:
        ap.error("name a tool, or pass --list")

    host = Host([opts.server])
    init = host.call("initialize", {
        "protocolVersion": "2025-06-18",
        "capabilities": {},
        "clientInfo": {"name": "host.py", "version": "1.0"},
    })
    host.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    info = init["serverInfo"]
    print(f"connected to {info['name']} {info['version']} (protocol {init['protocolVersion']})",
          file=sys.stderr)
    tools = host.call("tools/list")["tools"]
    if opts.list:
        for tool in tools:
            print(f"{tool['name']}: {tool.get('description', '')}")
            print(f"  input: {json.dumps(tool['inputSchema'])}")
        host.close()
        return 0

    arguments = {}
    for item in opts.args:
        name, sep, value = item.partition("=")
        if not sep:
            ap.error(f"argument {item!r} is not NAME=VALUE")
        arguments[name] = parse_value(value)
    result = host.call("tools/call", {"name": opts.tool, "arguments": arguments})
    for block in result.get("content", []):
        if block.get("type") == "text" and not is_structured_copy(block["text"], result):
            print(block["text"])
    host.close()
    return 1 if result.get("isError") else 0


if __name__ == "__main__":
    sys.exit(main())
