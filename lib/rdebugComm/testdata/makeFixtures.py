#!/usr/bin/env python3
"""Writes the rdebugComm message fixtures of rdebugComm_test.cpp.

An encoder of its own (struct.pack), sharing nothing with the reader:
every field is a 16-bit little-endian size and its bytes, 0xFFFF alone
for an absent field. Run it from anywhere; it writes beside itself.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ABSENT = struct.pack('<H', 0xFFFF)


def f(fmt, value):
    data = struct.pack('<' + fmt, value)
    return struct.pack('<H', len(data)) + data


def blob(data):
    return struct.pack('<H', len(data)) + data


def common(code, xip=0x401000, bc=12, fake=0, pid=42, tid=7):
    return (f('B', 1) + f('Q', xip) + f('Q', bc) + f('B', fake) +
            f('I', code) + f('I', pid) + f('I', tid))


def record(code, flags, addr, params, nested=b'', count=None):
    if count is None:
        count = len(params)
    return (f('I', code) + f('I', flags) + f('Q', addr) + f('I', count) +
            blob(b''.join(struct.pack('<Q', p) for p in params)) +
            (nested if nested else ABSENT))


def exception(rec, first=1, hits=(), nhits=None):
    if nhits is None:
        nhits = len(hits)
    return (common(1) + rec + f('I', first) + f('I', nhits) +
            b''.join(f('Q', h) for h in hits))


FIXTURES = {
    # Valid messages.
    'exception_nested2': exception(
        record(0x80000003, 0, 0x1_0040_1000, [1, 2, 0x1_2345_6789],
               record(0xC0000005, 1, 0x2000, [7],
                      record(0x80000004, 2, 0x3000, []))),
        first=1, hits=[0x404000, 0x1_0000_0008]),
    'create_thread': common(2) + f('Q', 0x1_0000_0010) + f('Q', 0x7ffd_e000) + f('Q', 0x401234),
    'create_process': (common(3) + f('Q', 0x11) + f('Q', 0x22) + f('Q', 0x33) +
                       f('Q', 0x1_0040_0000) + f('I', 0x100) + f('I', 0x200) +
                       f('Q', 0x7ffd_f000) + f('Q', 0x401000) + f('Q', 0x5000) + f('H', 1)),
    'exit_thread': common(4) + f('I', 3),
    'exit_process': common(5) + f('I', 0xC0000005),
    'load_dll': (common(6) + f('Q', 0x44) + f('Q', 0x1_7c80_0000) + f('I', 0x10) +
                 f('I', 0x20) + f('Q', 0x6000) + f('H', 0) + blob(b'\x01\x02\x03\x04') +
                 f('Q', 4)),
    'unload_dll': common(7) + f('Q', 0x7c80_0000),
    'output_debug_string': common(8) + f('Q', 0x1_0000_9000) + f('H', 1) + f('H', 17),
    'rip': common(9) + f('I', 5) + f('I', 2),
    # Every field absent but the type and the event code.
    'absent_unload_dll': f('B', 1) + ABSENT * 3 + f('I', 7) + ABSENT * 2 + ABSENT,
    'absent_exception': (f('B', 1) + ABSENT * 3 + f('I', 1) + ABSENT * 2 +
                         ABSENT * 5 + ABSENT + ABSENT + ABSENT),
    'absent_load_dll': f('B', 1) + ABSENT * 3 + f('I', 6) + ABSENT * 2 + ABSENT * 8,
    # Rejected messages.
    'bad_type_absent': ABSENT,
    'bad_type_two': f('B', 2) + common(7)[3:],
    'bad_type_size': f('H', 1),
    'bad_code_10': common(10) + f('I', 0),
    'bad_params_16_bytes_count_3': exception(
        f('I', 1) + f('I', 0) + f('Q', 0) + f('I', 3) + blob(b'\0' * 16) + ABSENT),
    'bad_params_16': exception(record(1, 0, 0, list(range(16)))),
    'bad_wpt_hits_9': exception(record(1, 0, 0, []), hits=list(range(9))),
    'bad_wpt_count_beyond_message': exception(record(1, 0, 0, []), hits=[1], nhits=2),
    'bad_timestamp_33': (common(6) + ABSENT * 6 + blob(b'\xaa' * 33) + f('Q', 33)),
    'bad_timestamp_size_absent': (common(6) + ABSENT * 6 + blob(b'\x01\x02\x03\x04') + ABSENT),
    'bad_fixed_size': common(4) + blob(b'\x01\x02'),
    'bad_blob_beyond_message': (common(1) + f('I', 1) + f('I', 0) + f('Q', 0) + f('I', 2) +
                                struct.pack('<H', 16) + b'\0' * 8),
}

for name, data in FIXTURES.items():
    with open(os.path.join(HERE, name + '.bin'), 'wb') as out:
        out.write(data)
