#!/usr/bin/env python3
"""Computes the golden frames and handshake transcripts with an independent
implementation (python3 + the `cryptography` package). Run it from this folder
to regenerate frames.json and handshake.json; the C++ tests check our code
against these bytes."""

import hashlib
import hmac
import json
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PAIR_SALT = b"quillory-pair-v2"
AUTH = b"auth"
PC_PROOF = b"quillory-pc-v2"
PHONE_PROOF = b"quillory-phone-v2"
SESSION = b"quillory-session-v2"
PAIRING_KEY = b"quillory-pairing-key-v2"
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def header(t):
    return b"QL" + bytes([2, t])


def js(value):
    # Compact, keys in insertion order, non-ASCII as is.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def sample(dt, x, y, p, tx, ty, flags, reserved=0):
    return struct.pack("<HHHHbbBB", dt, x, y, p, tx, ty, flags, reserved)


def frames():
    f = {}
    f["ping"] = header(64) + struct.pack("<IQ", 7, 0x0102030405060708)
    f["pong"] = header(65) + struct.pack("<IQQQ", 7, 1000, 2000, 3000)
    f["finish"] = header(5) + bytes(range(32))
    f["init"] = (header(3) + bytes([1]) + bytes(range(16)) + bytes(range(16, 32)) + bytes(range(32, 64))
                 + bytes([4]) + bytes(range(64, 128)))
    f["reply"] = (header(4) + bytes([2]) + bytes(range(16)) + bytes(range(16, 48)) + bytes([4])
                  + bytes(range(48, 112)) + bytes(range(112, 144)))
    f["pen_batch"] = (header(16) + struct.pack("<IQH", 42, 123456789012, 2)
                      + sample(0, 0, 65535, 1024, -30, 45, 0b0011)
                      + sample(4000, 32768, 100, 0, 0, -1, 0b1101))
    f["pen_batch_empty"] = header(16) + struct.pack("<IQH", 1, 2, 0)
    f["record"] = header(80) + struct.pack("<IQ", 0xDEADBEEF, 5) + bytes(range(20))
    f["hello"] = header(1) + js({
        "protocol": 2, "deviceName": "Ana's \"Tab\"\n", "model": "SM-X710", "formFactor": "tablet",
        "area": {"widthPx": 2560, "heightPx": 1600, "widthMm": 250.5, "heightMm": 156.25},
        "caps": {"pressure": True, "tilt": True, "hover": False, "barrelButton": True, "eraser": False}})
    f["hello_ack"] = header(2) + js({
        "protocol": 2, "accepted": True, "pcName": "Büro/PC\u0001", "os": "Windows", "udpPort": 47101,
        "sessionId": 4294967295})
    f["hello_ack_refused"] = header(2) + js({
        "protocol": 2, "accepted": False, "reason": "unsupported protocol version", "pcName": "", "os": "",
        "sessionId": 0})
    f["bye"] = header(127) + js({"reason": "PC companion shutting down"})
    f["config"] = header(48) + js({
        "pen": {"rotation": -90, "crop": {"left": 0.125, "top": 0, "right": 1, "bottom": 0.75},
                "pressureCurve": {"x1": 0.25, "y1": 0.5, "x2": 0.75, "y2": 0.75, "maxInput": 1},
                "smoothing": 0.5, "fingers": "trackpad", "trackpadSpeed": 1.5},
        "area": {"widthPx": 1080, "heightPx": 2400, "widthMm": 68.5, "heightMm": 152.5}})
    f["config_empty"] = header(48) + b"{}"
    f["action"] = header(32) + js({"id": "NEXT_APP", "state": "down"})
    f["scroll"] = header(33) + js({"dx": -1.5, "dy": 0.1})
    f["zoom"] = header(34) + js({"factor": 1.25})
    return {k: v.hex() for k, v in f.items()}


def scalar(label):
    k = int.from_bytes(hashlib.sha256(label).digest(), "big") % N
    assert k != 0
    return k


def point(k):
    return ec.derive_private_key(k, ec.SECP256R1()).public_key().public_bytes(
        encoding=serialization.Encoding.X962, format=serialization.PublicFormat.UncompressedPoint)


def hkdf(salt, ikm, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def seal(key, channel, session, counter, plaintext):
    head = header(80) + struct.pack("<IQ", session, counter)
    nonce = bytes([channel, 0, 0, 0]) + struct.pack("<Q", counter)
    return head + AESGCM(key).encrypt(nonce, plaintext, head)


def handshake(name, mode, expected_pc, secret_or_key):
    pc_scalar = scalar(b"golden pc scalar " + name.encode())
    phone_scalar = scalar(b"golden phone scalar " + name.encode())
    pc_id = bytes(range(0xA0, 0xB0))
    phone_id = bytes(range(0x10, 0x20))
    phone_nonce = hashlib.sha256(b"phone nonce " + name.encode()).digest()
    pc_nonce = hashlib.sha256(b"pc nonce " + name.encode()).digest()

    auth = hkdf(PAIR_SALT, secret_or_key, AUTH, 32) if mode == 1 else secret_or_key
    init = header(3) + bytes([mode]) + phone_id + expected_pc + phone_nonce + point(phone_scalar)
    reply_head = header(4) + bytes([0]) + pc_id + pc_nonce + point(pc_scalar)
    th = hashlib.sha256(init + reply_head).digest()
    reply = reply_head + hmac.new(auth, PC_PROOF + th, hashlib.sha256).digest()
    finish = header(5) + hmac.new(auth, PHONE_PROOF + th, hashlib.sha256).digest()

    pc_priv = ec.derive_private_key(pc_scalar, ec.SECP256R1())
    phone_pub = ec.derive_private_key(phone_scalar, ec.SECP256R1()).public_key()
    shared = pc_priv.exchange(ec.ECDH(), phone_pub)
    keys = hkdf(auth, shared, SESSION + th, 64)
    pairing_key = hkdf(auth, shared, PAIRING_KEY + th, 32) if mode == 1 else b""

    session_id = 0x12345678
    hello_ack = header(2) + js({"protocol": 2, "accepted": True, "pcName": "Golden PC", "os": "Windows",
                                "udpPort": 47101, "sessionId": session_id})
    hello_ack_record = seal(keys[32:], 0, 0, 0, hello_ack)
    ping_record = seal(keys[32:], 0, session_id, 1, header(64) + struct.pack("<IQ", 1, 5000000))
    pen = header(16) + struct.pack("<IQH", 9, 777, 1) + sample(10, 100, 200, 300, 1, -1, 3)
    pen_stream = seal(keys[:32], 0, session_id, 1, pen)
    pen_datagram = seal(keys[:32], 1, session_id, 0, pen)

    return {
        "mode": mode,
        "handshake_secret": secret_or_key.hex(),
        "pc_scalar": pc_scalar.to_bytes(32, "big").hex(),
        "phone_scalar": phone_scalar.to_bytes(32, "big").hex(),
        "pc_id": pc_id.hex(),
        "pc_nonce": pc_nonce.hex(),
        "auth_key": auth.hex(),
        "init": init.hex(),
        "reply": reply.hex(),
        "finish": finish.hex(),
        "transcript_hash": th.hex(),
        "shared_secret": shared.hex(),
        "session_keys": keys.hex(),
        "pairing_key": pairing_key.hex(),
        "session_id": session_id,
        "hello_ack_plain": hello_ack.hex(),
        "hello_ack_record": hello_ack_record.hex(),
        "ping_record": ping_record.hex(),
        "pen_plain": pen.hex(),
        "pen_stream_record": pen_stream.hex(),
        "pen_datagram_record": pen_datagram.hex(),
    }


def main():
    with open("frames.json", "w") as out:
        json.dump(frames(), out, indent=1, sort_keys=True)
        out.write("\n")
    transcripts = {
        "pair_code": handshake("pair_code", 1, bytes(16), b"7K3M9QXR2TVA"),
        "pair_qr": handshake("pair_qr", 1, bytes(range(0xA0, 0xB0)), bytes(range(100, 132))),
        "connect": handshake("connect", 0, bytes(16), hashlib.sha256(b"stored device key").digest()),
    }
    with open("handshake.json", "w") as out:
        json.dump(transcripts, out, indent=1, sort_keys=True)
        out.write("\n")


if __name__ == "__main__":
    main()
