#!/usr/bin/env python3
"""The task listing as a short script would make it: a raw SELECT of the tasks and their
steps from chats.db, grouped, then json.dumps. The yardstick for get_tasks over the bridge.

usage: tasks_python.py DB [ITERATIONS]   prints the median seconds of one listing
"""
import json
import sqlite3
import statistics
import sys
import time


def listing(conn):
    tasks = conn.execute(
        "SELECT id, conversation_id, goal, status, workspace_dir, mode, preferred_key_id, interaction_mode "
        "FROM tasks ORDER BY id DESC").fetchall()
    steps = {}
    for sid, task_id, desc, status, result, reasoning in conn.execute(
            "SELECT id, task_id, description, status, result, reasoning FROM task_steps"):
        steps.setdefault(task_id, []).append({
            "id": sid, "task_id": task_id, "assigned_agent_id": None, "description": desc,
            "status": status, "result": result, "reasoning": reasoning})
    out = [{"id": t[0], "conversation_id": t[1], "goal": t[2], "status": t[3], "workspace_dir": t[4],
            "mode": t[5], "preferred_key_id": t[6], "interaction_mode": t[7], "steps": steps.get(t[0], [])}
           for t in tasks]
    return json.dumps(out, separators=(",", ":"))


def main():
    db = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    conn = sqlite3.connect(db)
    listing(conn)
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        body = listing(conn)
        times.append(time.perf_counter() - t0)
        if len(body) < 100:
            sys.exit("listing failed")
    print(statistics.median(times))


if __name__ == "__main__":
    main()
