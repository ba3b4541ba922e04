#!/usr/bin/env python3
"""Computes the known answers of noise_test.cc and framing_test.cc from fixed inputs.

Independent of our code: hashlib (BLAKE2s, HMAC), the `cryptography` package (X25519,
ChaCha20-Poly1305, raw ChaCha20) and HChaCha20 written out below and checked against the
XChaCha20 draft's vector. Run by hand; the tests hold its output pasted in and never run it.
"""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

# Inputs: each a SHA-256 of a label, so the test can name where a value came from.
def label(s):
    return hashlib.sha256(s.encode()).digest()

INITIATOR_STATIC = label("initiator static")
RESPONDER_STATIC = label("responder static")
PSK = label("psk")
INITIATOR_EPHEMERAL = label("initiator ephemeral")
RESPONDER_EPHEMERAL = label("responder ephemeral")
HEADER_KEY = label("header key")
COOKIE_SECRET = label("cookie secret")
COOKIE_NONCE = label("cookie nonce")[:24]
PADDING = label("padding")[:16]
# 2023-11-14T22:13:20.5Z
TIMESTAMP = struct.pack(">Q", 2**62 + 10 + 1700000000) + struct.pack(">I", 500000000 & ~(2**24 - 1))
INITIATOR_INDEX = 0x11223344
RESPONDER_INDEX = 0x55667788
SOURCE = bytes.fromhex("c00002010000ca6c")  # any bytes the bind gives for an endpoint
PROTECTED_TYPE = 0x0A0B0C0D


def blake2s(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def mac16(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def hmac1(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(n, key, data):
    t0 = hmac1(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac1(t0, prev + bytes([i]))
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes_raw()


def dh(priv, peer):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(peer))


def seal(key, plaintext, ad, counter=0):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plaintext, ad)


def keystream(key, nonce12, n):
    c = Cipher(algorithms.ChaCha20(key, struct.pack("<I", 0) + nonce12), mode=None).encryptor()
    return c.update(b"\0" * n)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def hchacha20(key, nonce16):
    def rotl(v, c):
        return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))

    def qr(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


# draft-irtf-cfrg-xchacha, section 2.2.1.
assert hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927")).hex() == (
    "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc")


def xseal(key, nonce24, plaintext, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0" * 4 + nonce24[16:], plaintext, ad)


def show(name, value):
    print(f'{name} = "{value.hex()}"')


CK0 = blake2s(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
H0 = blake2s(CK0, b"WireGuard v1 zx2c4 Jason@zx2c4.com")

i_pub, r_pub = pub(INITIATOR_STATIC), pub(RESPONDER_STATIC)
ei_pub, er_pub = pub(INITIATOR_EPHEMERAL), pub(RESPONDER_EPHEMERAL)


def initiation(msg_type, cookie=None):
    h, ck = blake2s(H0, r_pub), CK0
    ck = kdf(1, ck, ei_pub)[0]
    h = blake2s(h, ei_pub)
    ck, k = kdf(2, ck, dh(INITIATOR_EPHEMERAL, r_pub))
    static = seal(k, i_pub, h)
    h = blake2s(h, static)
    ck, k = kdf(2, ck, dh(INITIATOR_STATIC, r_pub))
    ts = seal(k, TIMESTAMP, h)
    h = blake2s(h, ts)
    body = struct.pack("<II", msg_type, INITIATOR_INDEX) + ei_pub + static + ts
    mac1 = mac16(blake2s(b"mac1----", r_pub), body)
    mac2 = mac16(cookie, body + mac1) if cookie else b"\0" * 16
    return body + mac1 + mac2, h, ck


def response(h, ck, psk):
    h = blake2s(h, er_pub)
    ck = kdf(1, ck, er_pub)[0]
    ck = kdf(1, ck, dh(RESPONDER_EPHEMERAL, ei_pub))[0]
    ck = kdf(1, ck, dh(RESPONDER_EPHEMERAL, i_pub))[0]
    ck, tau, k = kdf(3, ck, psk)
    h = blake2s(h, tau)
    empty = seal(k, b"", h)
    body = struct.pack("<III", 2, RESPONDER_INDEX, INITIATOR_INDEX) + er_pub + empty
    mac1 = mac16(blake2s(b"mac1----", i_pub), body)
    return body + mac1 + b"\0" * 16, ck


print("# inputs")
for name in ["INITIATOR_STATIC", "RESPONDER_STATIC", "PSK", "INITIATOR_EPHEMERAL",
             "RESPONDER_EPHEMERAL", "HEADER_KEY", "COOKIE_SECRET", "COOKIE_NONCE", "PADDING"]:
    show(name, globals()[name])
show("TIMESTAMP", TIMESTAMP)
print("# primitives")
show("CK0", CK0)
show("H0", H0)
show("INITIATOR_PUBLIC", i_pub)
show("RESPONDER_PUBLIC", r_pub)

init, h, ck = initiation(1)
show("INITIATION", init)
for name, psk in [("PSK", PSK), ("NO_PSK", b"\0" * 32)]:
    resp, ck2 = response(h, ck, psk)
    show(f"RESPONSE_{name}", resp)
    send, recv = kdf(2, ck2, b"")
    show(f"INITIATOR_SEND_{name}", send)
    show(f"INITIATOR_RECEIVE_{name}", recv)
    if name == "PSK":
        transport_send = send

# A transport datagram from the initiator: S4 = 16 bytes of PADDING, header key set, plaintext
# "hello" padded to 16 bytes, counter 0.
header = struct.pack("<IIQ", 4, RESPONDER_INDEX, 0)
ct = seal(transport_send, b"hello" + b"\0" * 11, b"", counter=0)
ks = keystream(HEADER_KEY, PADDING[:12], 16)
show("TRANSPORT_DATAGRAM", PADDING + xor(header, ks) + ct)

# The responder's cookie reply to INITIATION from SOURCE.
cookie = mac16(COOKIE_SECRET, SOURCE)
mac1 = init[116:132]
sealed = xseal(blake2s(b"cookie--", r_pub), COOKIE_NONCE, cookie, mac1)
show("COOKIE", cookie)
show("COOKIE_REPLY", struct.pack("<II", 3, INITIATOR_INDEX) + COOKIE_NONCE + sealed)

# The same initiation typed PROTECTED_TYPE, with the cookie as MAC2, after S1 = 16 bytes of
# PADDING and under the header key.
init2, _, _ = initiation(PROTECTED_TYPE, cookie)
ks = keystream(HEADER_KEY, PADDING[:12], 148)
show("PROTECTED_INITIATION", PADDING + xor(init2, ks))
