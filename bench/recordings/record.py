#!/usr/bin/env python3
"""Records what a full-screen program writes to an 80x24 pseudo-terminal while scripted keys are typed.

usage: record.py OUTPUT -- COMMAND...   (keys come from RECORD_KEYS, with \\x1b, \\r and |pause| markers)
The recording stops before the program is ended, so it ends on the program's own screen.
"""
import fcntl, os, pty, select, signal, struct, sys, termios, time

def main():
    out = sys.argv[1]
    command = sys.argv[sys.argv.index("--") + 1:]
    keys = os.environ.get("RECORD_KEYS", "").encode().decode("unicode_escape")
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.environ["LANG"] = "C.UTF-8"
        os.execvp(command[0], command)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    os.kill(pid, signal.SIGWINCH)
    data = bytearray()

    def drain(seconds):
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                try:
                    data.extend(os.read(fd, 65536))
                except OSError:
                    return

    drain(1.0)
    for part in keys.split("|pause|"):
        os.write(fd, part.encode())
        drain(0.7)
    os.kill(pid, signal.SIGKILL)
    with open(out, "wb") as f:
        f.write(data)

main()
