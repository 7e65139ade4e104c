"""Runs a program on a pseudo-terminal and copies everything it writes there to standard output.

Usage: run_in_pty.py PROGRAM [ARGUMENTS...]. Exits with the program's status. The terminal
neither echoes nor translates line ends, so the bytes are the program's own.
"""

import os
import pty
import sys
import termios


def main():
    pid, terminal = pty.fork()
    if pid == 0:
        attributes = termios.tcgetattr(sys.stdout.fileno())
        attributes[1] &= ~termios.OPOST  # no "\n" -> "\r\n"
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(sys.stdout.fileno(), termios.TCSANOW, attributes)
        os.execv(sys.argv[1], sys.argv[1:])
    while True:
        try:
            data = os.read(terminal, 65536)
        except OSError:  # the program closed its end
            break
        if not data:
            break
        sys.stdout.buffer.write(data)
    sys.stdout.flush()
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
