#!/usr/bin/python3
"""A scripted MCP server for the cases real servers will not produce on demand.

Usage: mcp_peer.py MODE [LOG [TOOLS [PROBE]]]. Every line received is appended to LOG; TOOLS, a
JSON list, replaces the announced tools ("-" keeps them); at the end of its input the peer
appends "eof: " and PROBE's text (or "absent") to LOG. The tool "env" answers with the
environment. Modes:
  answer    banner lines first, then the handshake; tools "echo", "fail" (isError),
            "rpc" (a JSON-RPC error), "mixed" (text, image, text), "sleep", "deep" (a reply
            nested 100,000 deep before the real one); asks for
            roots with id 0 after the initialized notification
  hang      never answers initialize
  stubborn  as answer, ignores the end of its input and SIGTERM
"""
import json, os, signal, sys, threading, time

mode = sys.argv[1]
log = open(sys.argv[2], "a") if len(sys.argv) > 2 else None

lock = threading.Lock()

def send(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

if mode == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

sys.stdout.write("peer starting up\nnot json {\n")
sys.stdout.flush()
tools = [
    {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object", "properties": {"m": {"type": "string"}}}},
    {"name": "fail"}, {"name": "rpc"}, {"name": "mixed"}, {"name": "sleep"}, {"description": "no name"},
]
if len(sys.argv) > 3 and sys.argv[3] != "-":
    tools = json.loads(sys.argv[3])
for line in sys.stdin:
    if log:
        log.write(line); log.flush()
    msg = json.loads(line)
    method, mid = msg.get("method"), msg.get("id")
    if method == "initialize":
        if mode == "hang":
            continue
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2024-11-05", "capabilities": {},
                                                       "serverInfo": {"name": "peer", "version": "0"}}})
    elif method == "notifications/initialized":
        send({"jsonrpc": "2.0", "id": 0, "method": "roots/list"})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": tools}})
    elif method == "tools/call":
        name, args = msg["params"]["name"], msg["params"]["arguments"]
        if name == "env":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": json.dumps(dict(os.environ))}]}})
        elif name == "echo":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": json.dumps(args)}]}})
        elif name == "fail":
            send({"jsonrpc": "2.0", "id": mid, "result": {"isError": True, "content": [{"type": "text", "text": "it broke"}]}})
        elif name == "rpc":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "bad"}})
        elif name == "mixed":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [
                {"type": "text", "text": "a"}, {"type": "image", "data": "x"}, {"type": "text", "text": "b"}]}})
        elif name == "deep":
            # A message nested 100,000 deep (json.dumps would recurse), then the answer.
            with lock:
                sys.stdout.write('{"jsonrpc": "2.0", "id": %d, "result": %s%s}\n' % (mid, "[" * 100000, "]" * 100000))
                sys.stdout.flush()
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "still here"}]}})
        elif name == "sleep":
            # Answered late, while the other calls go on being answered.
            late = {"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "late"}]}}
            t = threading.Timer(args.get("seconds", 5), send, [late])
            t.daemon = True
            t.start()
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "tool " + name}]}})
if log and len(sys.argv) > 4:
    try:
        seen = open(sys.argv[4]).read()
    except OSError:
        seen = "absent"
    log.write("eof: " + json.dumps(seen) + "\n"); log.flush()
if mode == "stubborn":
    while True:
        time.sleep(1)
