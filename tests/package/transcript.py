#!/usr/bin/env python3
"""Plays a host against a server over its standard streams, following a transcript.

    transcript.py SERVER TRANSCRIPT

A transcript is a text file of lines:
    > TEXT    a line the host sends
    < TEXT    a line the server must answer with
    # ...     a comment (blank lines are skipped too)
After each sent line the host waits for the "<" lines that follow it, before
it sends anything else; they may come in any order (a notification can
overtake an answer), and each must match one expected line exactly. When the
transcript ends, standard input is closed: the server must then exit with
status 0 without writing anything more. Standard error is shown on failure.
"""
import queue
import subprocess
import sys
import threading

TIMEOUT = 10  # seconds for each awaited line and for the exit


class Failed(Exception):
    pass


def load(path):
    steps = []  # (line sent, [lines expected])
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            kind, text = line[:2], line[2:]
            if kind == "> ":
                steps.append((text, []))
            elif kind == "< " and steps:
                steps[-1][1].append(text)
            else:
                sys.exit(f"{path}:{n}: expected a line starting with '> ', '< ' or '#'")
    return steps


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    server, path = sys.argv[1], sys.argv[2]
    steps = load(path)
    p = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, encoding="utf-8")
    lines = queue.Queue()

    def pump():
        for line in p.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    stderr_parts = []
    threading.Thread(target=pump, daemon=True).start()
    # Read all along, so that a talkative server never blocks on a full pipe.
    err_reader = threading.Thread(target=lambda: stderr_parts.append(p.stderr.read()), daemon=True)
    err_reader.start()
    errors = []
    try:
        for sent, expected in steps:
            p.stdin.write(sent + "\n")
            p.stdin.flush()
            waiting = list(expected)
            while waiting:
                try:
                    got = lines.get(timeout=TIMEOUT)
                except queue.Empty:
                    got = None
                if got is None:
                    raise Failed(f"after {sent}\n  no answer; still expected:\n    " + "\n    ".join(waiting))
                if got not in waiting:
                    raise Failed(f"after {sent}\n  got:  {got}\n  want one of:\n    " + "\n    ".join(waiting))
                waiting.remove(got)
        p.stdin.close()
        try:
            status = p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failed("the server did not exit after its input ended")
        while (extra := lines.get(timeout=TIMEOUT)) is not None:
            errors.append(f"unexpected output at the end: {extra}")
        if status != 0:
            errors.append(f"exit status {status}, want 0")
    except Failed as e:
        errors.append(str(e))
    except BrokenPipeError:
        errors.append("the server stopped reading its input")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        err_reader.join(TIMEOUT)
    stderr_text = "".join(stderr_parts)
    if errors:
        print(f"transcript {path}: FAILED", file=sys.stderr)
        for e in errors:
            print(e, file=sys.stderr)
        if stderr_text:
            print("standard error:\n" + stderr_text, file=sys.stderr)
        sys.exit(1)
    print(f"transcript {path}: ok, {len(steps)} lines sent")


if __name__ == "__main__":
    main()
