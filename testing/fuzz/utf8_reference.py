#!/usr/bin/env python3
# Python's own UTF-8 decoder as the reference of the UTF-8 fuzz target. Frames on stdin:
# 4-byte big-endian length, then the bytes. Reply: 1 byte (1 when strict decoding succeeds),
# 1 byte (how many trailing bytes start a character that more bytes could complete), 4-byte
# length, then the bytes decoded with U+FFFD replacement and encoded again.
import struct
import sys


def completes(tail):
    """True when some continuation makes `tail` one whole character (strict decoding)."""
    seconds = range(0x80, 0xC0) if len(tail) == 1 else [None]
    for second in seconds:
        for length in range(len(tail) + 1, 5):
            more = b"" if second is None else bytes([second])
            more += b"\x80" * (length - len(tail) - len(more))
            try:
                if len((tail + more).decode("utf-8")) == 1:
                    return True
            except UnicodeDecodeError:
                pass
    return False


def kept_back(data):
    # Python's incremental decoder is no reference here: it also keeps back ED A0..BF (a
    # surrogate's start, for error handlers that pass surrogates).
    for k in (3, 2, 1):
        if k <= len(data) and completes(data[-k:]):
            return k
    return 0


inp, out = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = inp.read(4)
    if len(head) < 4:
        break
    data = inp.read(struct.unpack(">I", head)[0])
    try:
        data.decode("utf-8")
        valid = 1
    except UnicodeDecodeError:
        valid = 0
    kept = kept_back(data)
    lossy = data.decode("utf-8", "replace").encode("utf-8")
    out.write(struct.pack(">BBI", valid, kept, len(lossy)) + lossy)
    out.flush()
