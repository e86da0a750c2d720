#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (corpus/<target>/): well-formed
messages of both bootloader protocols and a few image files, so the fuzzers
start from the shapes the parsers are made for. Run from anywhere; rewrites
the seed folders."""
import os
import plistlib
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16_finish(data):
    reg = 0
    for b in data:
        for bit in range(7, -1, -1):
            top = reg & 0x8000
            reg = ((reg << 1) | ((b >> bit) & 1)) & 0xFFFFFFFF
            if top:
                reg ^= 0x1021
    for _ in range(16):
        top = reg & 0x8000
        reg = (reg << 1) & 0xFFFFFFFF
        if top:
            reg ^= 0x1021
    return reg


def standard_frame(cmd, address, data=b""):
    body = bytes([0x00, cmd]) + bytes((address >> s) & 0xF for s in range(28, -1, -4))
    for b in data:
        body += bytes([b >> 4, b & 0xF])
    crc = crc16_finish(body) & 0xFFFF
    return bytes([0xF0]) + body + bytes((crc >> s) & 0xF for s in (12, 8, 4, 0)) + bytes([0xF7])


def tl8_pack(payload):
    out = b""
    for g in range(0, len(payload), 7):
        group = payload[g:g + 7]
        top = 0
        for j, b in enumerate(group):
            if b & 0x80:
                top |= 1 << (6 - j)
        out += bytes([top]) + bytes(b & 0x7F for b in group)
    return out


def tl8_message(payload):
    enc = tl8_pack(payload)
    msg = bytes([0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, len(enc)]) + enc
    x = 0
    for b in msg[1:]:
        x ^= b
    return msg + bytes([x, 0xF7])


def read_reply(block):
    out = bytes([0xF0, 0x00, 0x03])
    for b in block:
        out += bytes([b >> 4, b & 0xF])
    return out + bytes([0xF7])


def version_reply(pid, major, minor, build):
    out = bytes([0xF0, 0x00, 0x08]) + bytes((pid >> s) & 0xF for s in (12, 8, 4, 0))
    for b in (major, minor, build):
        out += bytes([b >> 4, b & 0xF])
    return out + bytes([0xF7])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    rnd = random.Random(8)
    block = bytes(rnd.randrange(256) for _ in range(256))
    block64 = block[:64]

    tl8 = {
        "ack_bootloader": tl8_message(bytes([1])),
        "ack_write": tl8_message(bytes([4])),
        "version": tl8_message(bytes([7, 0, 1, 2, 3])),
        "read_reply": tl8_message(bytes([5, 0x40]) + block64),
        "write": tl8_message(bytes([4, 0x40]) + block64),
        "setptr": tl8_message(bytes([2, 0, 0, 0x12, 0x40])),
    }
    std = {
        "bootloader": standard_frame(6, 0),
        "read_0x100": standard_frame(3, 0x100),
        "write_block": standard_frame(1, 0x1DF00, block),
        "checksum": standard_frame(4, 0xBEEF31C3),
    }
    replies = {
        "ack": bytes([0xF0, 0x00, 0x06, 0xF7]),
        "read_reply": read_reply(block),
        "version": version_reply(0x0001, ord("1"), ord("0"), ord("3")),
    }

    for k, v in tl8.items():
        write("tl8_decode", k, v)
    for k, v in {**std, **tl8}.items():
        write("device_frames", k, v)
    # standard_reply: a count byte (0xFF: the upload's 256) then the reply.
    write("standard_reply", "ack", bytes([0]) + replies["ack"])
    write("standard_reply", "read_reply", bytes([0xFF]) + replies["read_reply"])
    write("standard_reply", "read_reply_short", bytes([16]) + replies["read_reply"][:40])
    write("standard_reply", "version", bytes([0]) + replies["version"])

    # engine_replies: a packet size byte (value % 250 + 1), then the bytes as
    # they come from the device's port.
    noise = bytes([0xF8, 0x90, 0x3C, 0x40])
    write("engine_replies", "ack", bytes([249]) + replies["ack"])
    write("engine_replies", "read_reply_split", bytes([99]) + noise + replies["read_reply"])
    write("engine_replies", "version", bytes([3]) + replies["version"])
    write("engine_replies", "two_replies", bytes([15]) + replies["ack"] + replies["version"])
    write("engine_replies", "realtime_inside", bytes([249]) + replies["version"][:6] + bytes([0xF8, 0xFE]) + replies["version"][6:])
    write("engine_replies", "oversized", bytes([249]) + bytes([0xF0, 0x00]) + bytes(2100) + bytes([0xF7]))
    write("engine_replies", "no_start", bytes([249]) + replies["read_reply"][1:])
    write("engine_replies", "never_ends", bytes([249]) + replies["read_reply"][:-1])
    write("engine_replies", "tl8_ack", bytes([249]) + tl8["ack_write"])
    write("engine_replies", "tl8_version", bytes([249]) + tl8["version"])
    write("engine_replies", "tl8_read_reply", bytes([7]) + tl8["read_reply"])

    # programmer_waits: exchanges of [kind][length, 16 bits] then the reply;
    # kind % 3 picks the wait (acknowledgement, comparison, version), bit 6 a
    # comparison of the whole block, bit 7 no reply at all.
    def exchange(kind, reply):
        return bytes([kind, len(reply) >> 8, len(reply) & 0xFF]) + reply
    write("programmer_waits", "update_round",
          exchange(0, replies["ack"]) + exchange(2, replies["version"]) +
          exchange(0, replies["ack"]) + exchange(0x40 | 1, replies["read_reply"]))
    write("programmer_waits", "time_outs", exchange(0x80, b"") + exchange(0x81, b"") + exchange(0x82, b""))
    write("programmer_waits", "short_after_long",
          exchange(0x40 | 1, replies["read_reply"]) + exchange(0x40 | 1, replies["read_reply"][:100]) +
          exchange(2, replies["version"][:9]))
    write("programmer_waits", "oversized", exchange(0, bytes([0xF0, 0x00]) + bytes(1100) + bytes([0xF7])))

    # configuration: orva.plist as XML and binary property lists.
    good = {"AppTitle": "Orva Updater", "VID": "0x1F3A", "PIDs": [
        {"PID": "0x0001", "ExpectedName": "Orva Q5", "Binfile": "OrvaQ5.bvu", "Version": "1.0.4",
         "TL8Protocol": False, "Model": "Q5"},
        {"PID": "0x0002", "ExpectedName": "Orva T8", "Binfile": "OrvaT8.bin", "Version": "2.1",
         "TL8Protocol": True, "Model": "T8"}]}
    write("configuration", "good.xml", plistlib.dumps(good, fmt=plistlib.FMT_XML))
    write("configuration", "good.bin", plistlib.dumps(good, fmt=plistlib.FMT_BINARY))
    wrong = {"VID": 7963, "PIDs": {"PID": 1}}
    write("configuration", "wrong_types.xml", plistlib.dumps(wrong, fmt=plistlib.FMT_XML))
    write("configuration", "vid_not_hex.xml", plistlib.dumps({"VID": "0xZZ", "PIDs": []}, fmt=plistlib.FMT_XML))
    entry_types = {"VID": "1f3a", "PIDs": [{"PID": "1", "Binfile": 5, "TL8Protocol": "maybe", "Model": ["Q5"]}]}
    write("configuration", "entry_types.bin", plistlib.dumps(entry_types, fmt=plistlib.FMT_BINARY))
    write("configuration", "escape.xml", plistlib.dumps(
        {"VID": "0x1F3A", "PIDs": [{"PID": "0x0001", "Binfile": "../../etc/passwd"}]}, fmt=plistlib.FMT_XML))
    write("configuration", "many.bin", plistlib.dumps(
        {"VID": "0x1F3A", "PIDs": [{"PID": "0x%04X" % i} for i in range(300)]}, fmt=plistlib.FMT_BINARY))

    write("image_reader", "empty", b"")
    write("image_reader", "one_block", block)
    write("image_reader", "odd_length", block[:130])
    write("image_reader", "three_blocks", block * 3)
    # 0xFE, a 24-bit length, then a pattern repeated to that length.
    write("image_reader", "standard_area_exact", bytes([0xFE, 0x01, 0xE0, 0x00]) + block[:40])
    write("image_reader", "tl8_area_exact", bytes([0xFE, 0x07, 0x00, 0x00]) + block[:7])
    write("image_reader", "past_both_areas", bytes([0xFE, 0x07, 0x10, 0x4D]) + block[:3])


if __name__ == "__main__":
    main()
