#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets, in the input layouts described
at the top of their sources: ops_fuzz's (tests/fuzz/corpus/) and
byteranges_fuzz's (tests/fuzz/byteranges_corpus/). Run it after changing a
layout: python3 tests/fuzz/make_seeds.py [ops_dir [byteranges_dir]]"""
import os
import struct
import sys

# settings bits
BLOCK, STREAM, STREAM2 = 0, 1, 2
REQUIRE_AR, HONEST, CYCLE, HEADERS = 4, 8, 16, 32


def header(size, flags, settings, cache=0, bypass=0, threshold=0, answers=()):
    b = struct.pack('<HHBBBBB', size, flags, settings, cache, bypass, threshold, len(answers))
    for a in answers:
        assert len(a) == 10
        b += bytes(a)
    return b


def answer(mode=0, status=0, cl=0, el=0, rs=0, re=0, ar=0, body=0, fail=False,
           fail_always=False, cap=0, k=0, k2=0, seed=0):
    return [mode, status, cl | (el << 4), rs | (re << 4),
            ar | (body << 2) | (16 if fail else 0) | (cap << 5) | (128 if fail_always else 0),
            k & 255, k >> 8, k2 & 255, k2 >> 8, seed]


def read(len_sel, raw=0):
    return bytes([0, len_sel]) + struct.pack('<H', raw)


def read_at(off_sel, off_raw, len_sel, len_raw=0):
    return bytes([1, off_sel]) + struct.pack('<H', off_raw) + bytes([len_sel]) + struct.pack('<H', len_raw)


def seek(off_sel, off_raw, whence_sel):
    return bytes([2, off_sel]) + struct.pack('<H', off_raw) + bytes([whence_sel])


LENGTH, EOF, REPORT, RESET, QUERIES = b'\x03', b'\x04', b'\x0a', b'\x0b', b'\x0d'
def strategy(sel): return bytes([5, sel])
def cache_size(sel): return bytes([6, sel])

# offset selectors: 0 zero, 3 size, 6 INT64_MAX, 7 INT64_MAX-1, 8 INT64_MIN, 9 INT64_MIN+1,
# 10 -1, 14 raw, 15 -raw, 17 INT64_MAX-raw; length selectors: 2 raw, 4 SIZE_MAX,
# 5 INT64_MAX, 6 8192, 7 8193, 9 65536, 10 100, 11 INT64_MAX+1
SEEDS = {
    'stream_basic': header(1000, 0, STREAM) + read(10) + read(10) + seek(14, 50, 0) + read(2, 300)
    + seek(14, 200, 1) + read_at(14, 900, 6) + LENGTH + EOF + REPORT + RESET + REPORT,
    'block_cache': header(20000, 0, BLOCK, cache=6) + read(10) + read(10) + read_at(14, 4000, 7)
    + read(6) + seek(14, 100, 2) + read(9) + cache_size(1) + read(10) + strategy(1) + read(10) + REPORT,
    'faults_trickle': header(3000, 0x0088, STREAM | REQUIRE_AR, threshold=4) + read(2, 2000)
    + seek(14, 100, 1) + read(3) + seek(10, 0, 2) + LENGTH + read_at(0, 0, 4) + EOF + REPORT,
    'int_edges': header(500, 0, BLOCK) + seek(6, 0, 0) + read(4) + seek(9, 0, 1) + seek(6, 0, 1)
    + read_at(7, 0, 11) + strategy(1) + seek(17, 20, 0) + read(2, 100) + seek(3, 0, 2)
    + seek(6, 0, 2) + cache_size(10) + cache_size(11) + LENGTH + EOF + REPORT,
    'prog_lies': header(4096, 0, STREAM | HONEST | CYCLE, answers=[
        answer(status=9),                            # the whole resource, lengths matching
        answer(mode=7, k=0),                         # failed open that stores a response
        answer(fail=True, fail_always=True, k2=50),  # the body fails after 50 bytes
        answer(status=7, cl=1, el=1, ar=1),          # 500
    ]) + read(10) + read(10) + read(6) + seek(14, 10, 0) + read(3) + LENGTH + REPORT,
    'prog_garbage': header(2000, 0, STREAM2 | HEADERS, cache=2, answers=[
        answer(status=2, el=9, rs=11, re=6, body=2, cap=1, k=200, k2=3, seed=7),
        answer(mode=6),
        answer(status=14, cl=7, el=7, rs=6, re=6, ar=2, body=2, cap=2, k=1, k2=9, seed=3),
    ]) + read(10) + read_at(5, 0, 2, 700) + seek(2, 0, 2) + LENGTH + read(1) + REPORT,
    # A refill whose body fails part-way must not leave the old block served
    # from the overwritten buffer.
    'block_refill_fails': header(20000, 0, BLOCK | HONEST, answers=[
        answer(), answer(fail=True, k2=10),
    ]) + read(10) + read_at(14, 10000, 10) + read_at(0, 0, 10) + read(6),
    # A forward skip that fails part-way on a transport that then recovers:
    # the next read must still deliver the bytes at the position.
    'stream_skip_fails': header(20000, 0, STREAM | HONEST, answers=[
        answer(fail=True, k2=300),
    ]) + read(10) + seek(14, 500, 0) + read(10) + seek(14, 100, 1) + read(10),
}


# byteranges_fuzz: the asked ranges, the boundary, options, part shapes,
# planted delimiters, pieces and max_out, then the raw body (here a
# well-formed answer from the reference resource, for the fuzzer to bend).
BCHARS = ('0123456789abcdefghijklmnopqrstuvwxyz'
          'ABCDEFGHIJKLMNOPQRSTUVWXYZ\'()+_,-./:=?')
LF, PREAMBLE, LEADING_EOL, CONTENT_TYPE, OTHER_HEADER = 1, 2, 4, 8, 16
LOWER_NAME, PADDING, STAR_TOTAL, NO_FINAL_EOL, EPILOGUE, SINGLE = 32, 64, 128, 256, 512, 1024
FAR, LONG_HEADER = 8192, 16384


def resource(i):
    return (i * 7 + (i >> 8)) & 255


def resource_bytes(start, end):
    return bytes(resource(i) for i in range(start, end + 1))


NO_LIE, SHORTER, LONGER, CUT = 0, 1, 2, 3


def br_head(ranges, boundary, opt=0, shapes=None, plants=(), pieces=(255,), out_sel=7,
            lie=NO_LIE, lie_by=1, lie_part=0, cut=0, long_line=None):
    b = bytes([len(ranges) - 1])
    at = 0
    for i, (off, n) in enumerate(ranges):
        gap = off - at - (1 if i else 0)
        assert 0 <= gap < 2048 and 1 <= n <= 2048
        b += struct.pack('<HH', gap, n - 1)
        at = off + n
    b += bytes([len(boundary)]) + bytes(BCHARS.index(ch) for ch in boundary)
    b += struct.pack('<H', opt) + bytes(shapes or [0] * len(ranges))
    b += bytes([len(plants)]) + b''.join(struct.pack('<HB', o, k) for o, k in plants)
    b += bytes([len(pieces) - 1]) + bytes(pieces) + bytes([out_sel])
    b += bytes([lie | ((lie_by - 1) << 2), lie_part]) + struct.pack('<H', cut)
    return b + (bytes([long_line - (4096 - 4)]) if opt & LONG_HEADER else b'')


def br_answer(parts, boundary, total, eol=b'\r\n', tail=None, base=0):
    out = b''
    for start, end in parts:
        out += (eol + b'--' + boundary.encode() + eol + b'Content-Type: text/plain' + eol
                + b'Content-Range: bytes %d-%d/%s' % (base + start, base + end, str(total).encode())
                + eol + eol + resource_bytes(base + start, base + end))
    return out + (eol + b'--' + boundary.encode() + b'--' + eol if tail is None else tail)


BR_RANGES = [(10, 40), (300, 5), (1000, 200)]
BR_SIZE = 1200 + 64
BR_SEEDS = {
    'crlf': br_head(BR_RANGES, 'VORNPART', pieces=(0, 6, 250), lie=SHORTER, lie_by=2, lie_part=1)
    + br_answer([(o, o + n - 1) for o, n in BR_RANGES], 'VORNPART', BR_SIZE),
    'lf_star_total': br_head(BR_RANGES, 'b', LF | STAR_TOTAL | PREAMBLE, out_sel=0, lie=LONGER,
                             lie_by=3, lie_part=2)
    + b'preamble\n' + br_answer([(o, o + n - 1) for o, n in BR_RANGES], 'b', '*', b'\n'),
    # Parts that take in the bytes between the asked ranges.
    'coalesced': br_head(BR_RANGES, "a'(b)+", PADDING | EPILOGUE, shapes=[1 | (3 << 4), 3 << 1, 0],
                         pieces=(1, 2, 3), lie=CUT, cut=400)
    + br_answer([(10, 304), (1000, 1199)], "a'(b)+", BR_SIZE),
    # Delimiter-like bytes inside the parts.
    'near_delimiters': br_head(BR_RANGES, 'XYZ', plants=[(20, 6), (302, 3), (1190, 9)],
                               pieces=(4, 0), out_sel=3)
    + br_answer([(o, o + n - 1) for o, n in BR_RANGES], 'XYZ', BR_SIZE),
    # A part whose body holds the delimiter: the well-formed run fails.
    'delimiter_inside': br_head(BR_RANGES, 'XYZ', plants=[(1150, 11)], pieces=(9,))
    + br_answer([(o, o + n - 1) for o, n in BR_RANGES], 'XYZ', BR_SIZE),
    # A part header line as long as one may be, arriving a byte at a time.
    'longest_header_line': br_head(BR_RANGES[:1], 'L', LONG_HEADER, pieces=(0,), long_line=4096),
    # The resource ends at the largest offset there is.
    'far_offsets': br_head(BR_RANGES, 'F', FAR | CONTENT_TYPE, pieces=(7, 255))
    + br_answer([(o, o + n - 1) for o, n in BR_RANGES], 'F', 2**63 - 1, base=2**63 - 1 - BR_SIZE),
    'single_range': br_head(BR_RANGES, 'q', SINGLE, shapes=[2, 0, 3 << 4], pieces=(40,), lie=CUT,
                            cut=1100)
    + resource_bytes(5, 1263),
}

if __name__ == '__main__':
    here = os.path.dirname(__file__)
    dirs = sys.argv[1:] + [os.path.join(here, 'corpus'), os.path.join(here, 'byteranges_corpus')][len(sys.argv) - 1:]
    for out, seeds, most in ((dirs[0], SEEDS, 1024), (dirs[1], BR_SEEDS, 4096)):
        os.makedirs(out, exist_ok=True)
        for name, data in seeds.items():
            assert len(data) < most, name
            with open(os.path.join(out, name), 'wb') as f:
                f.write(data)
