#!/usr/bin/env python3
"""Names the frames of a sanitizer report after the run, outside the fuzz sandbox (where the
symbolizer cannot run): each "#n 0x... (module+0xoffset)" line gains the function, file and line
that llvm-symbolizer finds for that offset in that module.

    symbolize.py <llvm-symbolizer> <log>     prints the log with the frames named
"""
import re
import subprocess
import sys

FRAME = re.compile(r"^(\s*#\d+ 0x[0-9a-f]+)\s+\((.+?)\+(0x[0-9a-f]+)\)(.*)$")


def main() -> int:
    symbolizer, log = sys.argv[1], sys.argv[2]
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    wanted: dict[str, set[str]] = {}
    for line in lines:
        m = FRAME.match(line)
        if m:
            wanted.setdefault(m.group(2), set()).add(m.group(3))
    names: dict[tuple[str, str], str] = {}
    for module, offsets in wanted.items():
        order = sorted(offsets)
        try:
            out = subprocess.run([symbolizer, "--obj=" + module, "--functions=linkage", "--demangle", *order],
                                 capture_output=True, text=True, timeout=120).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        # One block per address: function, file:line (inlined frames add pairs), a blank line.
        for offset, block in zip(order, out.strip("\n").split("\n\n")):
            parts = block.splitlines()
            if len(parts) >= 2 and parts[0] != "??":
                names[(module, offset)] = f"{parts[0]} {parts[1]}"
            elif parts and parts[0] != "??":
                names[(module, offset)] = parts[0]
    for line in lines:
        m = FRAME.match(line)
        name = names.get((m.group(2), m.group(3))) if m else None
        print(f"{m.group(1)} in {name} ({m.group(2)}+{m.group(3)})" if name else line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
