#!/usr/bin/python3
"""A scripted language server for the cases real servers will not produce on demand.

Usage: lsp_peer.py MODE [LOG]. Every message received is appended to LOG (one JSON per
line). Modes:
  answer      replies to every request; a didOpen/didChange whose text is a JSON array
              publishes that array as the document's diagnostics
  late        as answer, but first writes 40 log messages and a report naming the
              previous version, and publishes the array a second later; answers
              documentSymbol
  noisy       as answer, with 25 notifications before every reply after initialize
  reuse-id    as answer, but sends its own request with the pending id before each reply
  hang        never answers initialize
  refuse      answers initialize with an error, as a server without its runtime does
  exit-later  as answer, but exits with code 3 half a second after "initialized"
  stubborn    as answer, ignores the end of its input and SIGTERM
  quiet       publishes as a diagnostic pass in the background would: a second after a
              document is opened, a fifth of one after a change, never naming the version,
              and nothing when an empty list stays empty; answers documentSymbol at once
  slow        as answer, but sleeps a second before each report and names no version;
              answers documentSymbol
  pull        publishes nothing; answers textDocument/diagnostic with the list of the
              document's latest text
  deaf        answers initialize, then reads nothing more
"""
import json, os, signal, sys, threading, time

mode = sys.argv[1]
log = open(sys.argv[2], "a") if len(sys.argv) > 2 else None
inp, out = sys.stdin.buffer, sys.stdout.buffer

write_lock = threading.Lock()

def send(obj):
    body = json.dumps(obj).encode()
    with write_lock:
        out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        out.flush()

reported = {}  # uri -> the last list published, for "quiet"
texts = {}  # uri -> the latest text, for "pull"

def publish_later(uri, diags, delay):
    def go():
        if reported.get(uri) == [] and diags == []:
            return
        reported[uri] = diags
        send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
              "params": {"uri": uri, "diagnostics": diags}})
    timer = threading.Timer(delay, go)
    timer.daemon = True
    timer.start()

def read():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return json.loads(inp.read(length))

if mode == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

while True:
    msg = read()
    if msg is None:
        if mode == "stubborn":
            while True:
                time.sleep(1)
        break
    if log:
        log.write(json.dumps(msg) + "\n"); log.flush()
    method = msg.get("method")
    if method in ("textDocument/didOpen", "textDocument/didChange"):
        doc = msg["params"]["textDocument"]
        text = doc.get("text") if method.endswith("didOpen") else msg["params"]["contentChanges"][0]["text"]
        try:
            diags = json.loads(text)
        except Exception:
            diags = None
        texts[doc["uri"]] = diags
        if mode == "pull":
            continue
        if isinstance(diags, list) and mode == "quiet":
            publish_later(doc["uri"], diags, 1.0 if method.endswith("didOpen") else 0.2)
        elif isinstance(diags, list) and mode == "slow":
            time.sleep(1)
            send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                  "params": {"uri": doc["uri"], "diagnostics": diags}})
        elif isinstance(diags, list) and mode == "late":
            for i in range(40):
                send({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"type": 4, "message": str(i)}})
            send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                  "params": {"uri": doc["uri"], "version": doc["version"] - 1, "diagnostics": []}})
            time.sleep(1)
            send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                  "params": {"uri": doc["uri"], "version": doc["version"], "diagnostics": diags}})
        elif isinstance(diags, list):
            send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                  "params": {"uri": "file:///elsewhere.py", "diagnostics": []}})
            send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                  "params": {"uri": doc["uri"], "diagnostics": diags}})
        continue
    if method == "initialized" and mode == "exit-later":
        time.sleep(0.5)
        sys.exit(3)
    if method == "initialized" and mode == "deaf":
        while True:
            time.sleep(1)
    if "id" not in msg or method is None:
        continue
    if method == "initialize":
        if mode == "hang":
            continue
        if mode == "refuse":
            send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32603, "message": "no runtime here"}})
            continue
        caps = {}
        if mode in ("quiet", "slow", "late"):
            caps = {"documentSymbolProvider": True}
        if mode == "pull":
            caps = {"diagnosticProvider": {"interFileDependencies": False, "workspaceDiagnostics": False}}
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"capabilities": caps}})
        continue
    if mode == "noisy":
        for i in range(25):
            send({"jsonrpc": "2.0", "method": "window/logMessage", "params": {"type": 4, "message": str(i)}})
    if mode == "reuse-id":
        send({"jsonrpc": "2.0", "id": msg["id"], "method": "workspace/configuration", "params": {"items": [{}]}})
        answer = read()
        if log:
            log.write(json.dumps({"answered": answer}) + "\n"); log.flush()
    if method == "textDocument/definition":
        p = msg["params"]
        send({"jsonrpc": "2.0", "id": msg["id"], "result": [
            {"uri": p["textDocument"]["uri"], "range": {"start": p["position"], "end": p["position"]}}]})
    elif method == "textDocument/documentSymbol":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": []})
    elif method == "textDocument/diagnostic":
        items = texts.get(msg["params"]["textDocument"]["uri"])
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"kind": "full", "items": items if isinstance(items, list) else []}})
    elif method == "sleep":
        time.sleep(msg["params"]["seconds"])
        send({"jsonrpc": "2.0", "id": msg["id"], "result": "slept"})
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"echo": msg.get("params")}})
