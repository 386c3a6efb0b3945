"""Writes the seed corpora in fuzz/corpus/<target>/ (run it again after changing a target's input layout).

    python fuzz/make_seeds.py [target ...]     (default: every target)

Needs an installed korvix. Seeds are small, mostly valid inputs plus the edge cases each reader
must refuse, laid out as the targets in fuzz/targets read them (see each file's header). Keys come
from the same seeds as fuzz/fixtures.hpp (d = 32 x 0x01, z = 32 x 0x02); secret-key exports draw a
fresh salt and nonce, so rerunning changes those files' bytes but not what they exercise.
"""

import base64
import shutil
import struct
import sys
from pathlib import Path

import korvix

CORPUS = Path(__file__).resolve().parent / "corpus"
LEVELS = [korvix.SecurityLevel.ML_KEM_512, korvix.SecurityLevel.ML_KEM_768, korvix.SecurityLevel.ML_KEM_1024]
PAIRS = [korvix.generate_keypair_deterministic(b"\x01" * 32, b"\x02" * 32, lv) for lv in LEVELS]
CAPSULE = [768, 1088, 1568]


def u8(v: int) -> bytes:
    return bytes([v])


def u16(v: int) -> bytes:
    return struct.pack("<H", v)


def base64_std() -> dict[str, bytes]:
    long = base64.b64encode(bytes(range(256)) * 11)
    return {
        "empty": b"",
        "one_byte": b"AA==",
        "two_bytes": b"AAA=",
        "three_bytes": b"AAAA",
        "foobar": b"Zm9vYmFy",
        "pad_bits_set": b"Zh==",
        "short_padding": b"Zg=",
        "unpadded": b"Zg",
        "padding_only": b"====",
        "pad_in_middle": b"AA=A",
        "three_pads": b"Z===",
        "url_alphabet": b"-_-_",
        "trailing_newline": b"Zm9v\n",
        "nul": b"AA\x00=",
        "long": long,
    }


def base64_url() -> dict[str, bytes]:
    return {
        "empty": b"",
        "one_byte": b"AA",
        "two_bytes": b"AAA",
        "three_bytes": b"AAAA",
        "pad_bits_set": b"Zh",
        "dangling_char": b"Z",
        "padded": b"Zg==",
        "std_alphabet": b"+/+/",
        "url_alphabet": b"-_-_",
        "high_byte": b"AA\xff",
        "long": base64.urlsafe_b64encode(bytes(range(256)) * 11).rstrip(b"="),
    }


def public_key_text() -> dict[str, bytes]:
    seeds = {}
    for i, pair in enumerate(PAIRS):
        seeds[f"url_{i}"] = u8(i) + pair.public_key_b64().encode()
        seeds[f"pem_{i}"] = u8(3 + i) + pair.public_key_pem().encode()
        seeds[f"json_{i}"] = u8(6 + i) + pair.public_key_json().encode()
    url, pem, js = PAIRS[0].public_key_b64(), PAIRS[0].public_key_pem(), PAIRS[0].public_key_json()
    seeds.update({
        "url_whitespace_and_padding": u8(0) + b" \t\n" + url.encode() + b"==\r\n",
        "url_unicode_whitespace": u8(0) + "\u00a0\u2028".encode() + url.encode() + "\u3000".encode(),
        "url_truncated_utf8": u8(0) + url.encode() + b"\xe2\x80",
        "url_wrong_level": u8(1) + url.encode(),
        "url_std_alphabet": u8(0) + url.replace("-", "+").replace("_", "/").encode(),
        "pem_crlf_and_text_around": u8(3) + b"junk\r\n" + pem.replace("\n", "\r\n").encode() + b"tail",
        "pem_no_footer": u8(3) + pem.split("-----END")[0].encode(),
        "pem_no_header": u8(3) + pem.split("\n", 1)[1].encode(),
        "pem_bad_body": u8(3) + pem.replace("A", "*", 1).encode(),
        "pem_wrong_level": u8(5) + pem.encode(),
        "json_spaced": u8(6) + js.replace(":", ": ").replace(",", " ,\n").encode(),
        "json_wrong_algorithm": u8(6) + js.replace("ML-KEM", "RSA").encode(),
        "json_bad_level": u8(6) + js.replace("ML_KEM_512", "ML_KEM_9").encode(),
        "json_unterminated": u8(6) + js[: js.rindex('"')].encode(),
        "json_not_string": u8(6) + b'{"algorithm":1}',
        "json_missing_key": u8(6) + b'{"algorithm":"ML-KEM","level":"ML_KEM_512"}',
        "json_name_in_value": u8(6) + b'{"x":"\\"algorithm\\":\\"ML-KEM\\""}',
    })
    return seeds


def wrapped_key() -> dict[str, bytes]:
    pw = b"password"
    raw = PAIRS[0].export_secret_key_raw(pw)
    header = u8(len(pw)) + pw
    seeds = {
        "raw_valid": u8(0) + header + raw,
        "raw_wrong_password": u8(0) + u8(3) + b"pas" + raw,
        "raw_too_short": u8(0) + header + raw[:49],
        "raw_bad_magic": u8(0) + header + b"KXPJ" + raw[4:],
        "raw_bad_version": u8(0) + header + raw[:4] + b"\x02" + raw[5:],
        "raw_bad_level": u8(0) + header + raw[:5] + b"\x03" + raw[6:],
        "raw_other_level": u8(0) + header + raw[:5] + b"\x01" + raw[6:],
        "raw_header_and_tag_only": u8(0) + header + raw[:34] + raw[-16:],
        "armour_valid": u8(1) + header + PAIRS[0].export_secret_key_pem(pw).encode(),
        "armour_valid_1024": u8(1) + header + PAIRS[2].export_secret_key_pem(pw).encode(),
        "armour_no_footer": u8(1) + header + PAIRS[0].export_secret_key_pem(pw).split("-----END")[0].encode(),
        "armour_bad_body": u8(1) + header + PAIRS[0].export_secret_key_pem(pw).replace("A", "=", 1).encode(),
    }
    salt, nonce = bytes(range(16)), bytes(range(100, 112))
    for level in range(3):
        seeds[f"sealed_intact_{level}"] = u8(2) + u8(level) + header + salt + nonce + u16(0) + u8(0) + u8(0)
    for name, pos in {"magic": 0, "version": 4, "level": 5, "salt": 6, "nonce": 22, "body": 40, "tag": 1681}.items():
        seeds[f"sealed_damaged_{name}"] = u8(2) + u8(0) + header + salt + nonce + u16(pos) + u8(1) + u8(0)
    seeds["sealed_other_password"] = u8(2) + u8(0) + header + salt + nonce + u16(0) + u8(0) + u8(0x20)
    seeds["sealed_empty_password"] = u8(2) + u8(1) + u8(0) + salt + nonce + u16(0) + u8(0) + u8(0)
    return seeds


def transit() -> dict[str, bytes]:
    seeds = {}
    for level, pair in enumerate(PAIRS):
        pkg = korvix.encrypt_hybrid(pair.public_key, b"hello transit", LEVELS[level])
        seeds[f"raw_valid_{level}"] = u8(level) + pkg
    pkg = korvix.encrypt_hybrid(PAIRS[0].public_key, b"", LEVELS[0])
    seeds["raw_empty_plaintext"] = u8(0) + pkg
    seeds["raw_one_short"] = u8(0) + pkg[:-1]
    seeds["raw_tag_flipped"] = u8(0) + pkg[:-1] + bytes([pkg[-1] ^ 1])
    seeds["raw_wrong_level"] = u8(1) + pkg
    m, nonce = bytes(range(32)), bytes(range(12))
    for level in range(3):
        seeds[f"sealed_intact_{level}"] = u8(3 + level) + m + nonce + u16(0) + u8(0) + b"payload " * 4
    c = CAPSULE[0]
    for name, pos in {"capsule": 0, "nonce": c, "tag": c + 12, "ciphertext": c + 28}.items():
        seeds[f"sealed_damaged_{name}"] = u8(3) + m + nonce + u16(pos) + u8(0x80) + b"payload " * 4
    seeds["sealed_empty_plaintext"] = u8(3) + m + nonce + u16(0) + u8(0)
    return seeds


def stream() -> dict[str, bytes]:
    def header(level=1, built=True, chunk=16):
        capsule = bytes(range(32)) if built else bytes(CAPSULE[level] * [7])
        return u8(level) + u8(0 if built else 1) + capsule + bytes(range(12)) + u8(chunk)

    def frame(n, pos=0, mask=0):
        return u8(0) + u8(n) + bytes([0x41 + n % 26]) * n + u16(pos) + u8(mask)

    def raw(n):
        return u8(1) + u8(n) + bytes(n) + bytes(16)

    def chunk_at(delta, n=5):
        return u8(2) + u8(delta & 0xFF) + u8(n) + b"x" * n

    enc_eof, eof_at, raw_eof = u8(3), (lambda d: u8(4) + u8(d & 0xFF)), u8(5) + bytes(16)
    return {
        "whole_stream": header() + frame(10) + frame(16) + frame(1) + enc_eof,
        "whole_stream_512": header(0) + frame(16) + enc_eof,
        "whole_stream_1024": header(2, chunk=250) + frame(200) + frame(255) + enc_eof,
        "raw_capsule": header(1, built=False) + frame(3) + chunk_at(0) + eof_at(0),
        "oversized_and_empty": header(chunk=4) + frame(5) + frame(0) + raw(5) + frame(4) + enc_eof,
        "tampered": header() + frame(8, pos=0, mask=1) + frame(8, pos=11, mask=0x80) + frame(8) + enc_eof,
        "out_of_order": header() + chunk_at(1) + chunk_at(-1) + chunk_at(0) + eof_at(1) + eof_at(-1) + eof_at(0),
        "after_eof": header() + frame(4) + eof_at(0) + chunk_at(0) + chunk_at(-1) + eof_at(0) + eof_at(-1),
        "encryptor_after_eof": header() + enc_eof + frame(4) + enc_eof,
        "raw_frames": header() + raw(0) + raw(16) + raw(17) + raw_eof,
        "empty_chunk_as_data": header() + chunk_at(0, 0) + eof_at(0),
        "chunk_size_zero": header(chunk=0) + frame(1),
        "chunk_size_max": header(chunk=250) + frame(255) + enc_eof,
        "chunk_size_over_max": header(chunk=251),
        "chunk_size_u32": header(chunk=252) + struct.pack("<I", 1 << 31) + frame(3),
    }


def aead_seeds(lengths) -> dict[str, bytes]:
    """Cases for an AEAD's backend target (fuzz/targets/aead_checks.hpp)."""
    def case(aad_len, pt_len, pos=0, mask=0, tag=bytes(16), in_place=False):
        key, nonce = bytes(range(32)), bytes(range(12))
        aad = bytes((i * 7) & 0xFF for i in range(aad_len))
        pt = bytes((i * 13 + 5) & 0xFF for i in range(pt_len))
        return key + nonce + tag + u8(aad_len) + u16(pos) + u8(mask) + u8(in_place) + aad + pt

    seeds = {f"len_{n}": case(0, n) for n in lengths}
    seeds.update({f"in_place_len_{n}": case(0, n, in_place=True) for n in lengths[1::2]})
    seeds.update({f"aad_{a}": case(a, 33) for a in (1, 16, 17, 255)})
    seeds.update({
        "tamper_nonce": case(16, 64, pos=3, mask=1),
        "tamper_aad": case(16, 64, pos=12, mask=0x80),
        "tamper_ciphertext": case(16, 64, pos=28 + 40, mask=4),
        "tamper_tag": case(16, 64, pos=12 + 16 + 64 + 15, mask=1),
        "tamper_in_place": case(16, 64, pos=12 + 16 + 5, mask=1, in_place=True),
        "tamper_empty": case(0, 0, pos=20, mask=0xFF),
        "forged_tag": case(7, 300, tag=bytes(range(16))),
    })
    return seeds


def aes_gcm_backends() -> dict[str, bytes]:
    return aead_seeds((0, 1, 15, 16, 17, 63, 64, 127, 128, 255, 256, 257, 511, 1031, 1200))


def chacha20poly1305_backends() -> dict[str, bytes]:
    # Around the 64-byte block, the row passes (128, 256), the wide ones (512, 1024)
    # and eight of the one-pass backend's 512-byte steps (4096).
    return aead_seeds((0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 255, 256, 257, 511, 512, 1023, 1024, 1025,
                       1279, 2048 + 256 + 65, 2500, 4095, 4096, 4600))


def mlkem_backends() -> dict[str, bytes]:
    def case(level, seed=1, pos=0, mask=1, raw=b""):
        d, z, m = (bytes((seed * k + i) & 0xFF for i in range(32)) for k in (3, 5, 7))
        return d + z + m + u8(level) + u16(pos) + u8(mask) + raw

    seeds = {f"level_{n}_flip_first": case(i) for i, n in enumerate((512, 768, 1024))}
    seeds.update({f"level_{n}_flip_last": case(i, seed=9, pos=CAPSULE[i] - 1, mask=0x80)
                  for i, n in enumerate((512, 768, 1024))})
    seeds.update({
        "all_zero_seeds": bytes(96) + u8(1) + u16(5) + u8(0xFF),
        "all_ones_seeds": b"\xff" * 96 + u8(2) + u16(700) + u8(0x10),
        "raw_capsule_ones": case(0, raw=b"\xff" * CAPSULE[0]),
        "raw_capsule_zero": case(1, raw=bytes(CAPSULE[1])),
        "short": b"\x01" * 40,
    })
    return seeds


def x25519_backends() -> dict[str, bytes]:
    p = 2**255 - 19

    def le(n: int) -> bytes:
        return (n % 2**256).to_bytes(32, "little")

    k, k2 = bytes(range(1, 33)), bytes(range(100, 132))
    order8 = 325606250916557431795983626356110631294008115727848805560023387167927233504
    seeds = {
        "base_point": k + le(9) + k2,
        "random_like": bytes((i * 37 + 11) & 0xFF for i in range(96)),
        "top_bit_set": k + le(9 + 2**255) + k2,
        "u_is_p_plus_2": k + le(p + 2) + k2,
        "u_all_ones": k + b"\xff" * 32 + k2,
        "scalar_all_ones": b"\xff" * 32 + le(9) + b"\xff" * 32,
        "scalar_zero": bytes(32) + le(9) + bytes(32),
        "scalar_digits_8": b"\x88" * 32 + le(5) + b"\x77" * 32,
        "short": k + b"\x09",
    }
    for name, u in (("zero", 0), ("one", 1), ("p_minus_1", p - 1), ("p", p), ("p_plus_1", p + 1),
                    ("order_8", order8), ("order_8_top_bit", order8 + 2**255)):
        seeds[f"low_order_{name}"] = k + le(u) + k2
    return seeds


def sha2_case(piece, key_len, out_len, msg_len) -> bytes:
    key = bytes((i * 3 + 1) & 0xFF for i in range(key_len))
    msg = bytes((i * 11 + 7) & 0xFF for i in range(msg_len))
    return u16(piece) + u8(key_len) + key + u16(out_len) + msg


def sha256_backends() -> dict[str, bytes]:
    case = sha2_case
    seeds = {f"msg_{n}": case(1000, 32, 32, n) for n in (0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 700)}
    seeds.update({f"pieces_{p}": case(p, 16, 42, 333) for p in (1, 7, 64, 65)})
    seeds.update({f"key_{n}": case(50, n, 100, 80) for n in (0, 63, 64, 65, 200)})
    seeds.update({"out_max": case(64, 20, 8160, 10), "out_zero": case(64, 20, 0, 10), "empty": b""})
    return seeds


def sha512_backends() -> dict[str, bytes]:
    # 111/112 and 239/240: where the 16-byte length field stops fitting the last block.
    case = sha2_case
    seeds = {f"msg_{n}": case(1000, 32, 64, n) for n in (0, 1, 111, 112, 127, 128, 129, 239, 240, 256, 1500)}
    seeds.update({f"pieces_{p}": case(p, 16, 42, 333) for p in (1, 7, 128, 129)})
    seeds.update({f"key_{n}": case(50, n, 100, 80) for n in (0, 16, 32, 127, 128, 129, 255)})
    seeds.update({"out_max": case(64, 20, 16320, 10), "out_zero": case(64, 20, 0, 10), "empty": b""})
    return seeds


def hpke_open() -> dict[str, bytes]:
    from korvix import hpke

    kems = list(hpke.KEM)  # the target's order: X25519, ML-KEM-512/768/1024, X-Wing
    kdfs, aeads = list(hpke.KDF), [hpke.AEAD.AES_128_GCM, hpke.AEAD.AES_256_GCM, hpke.AEAD.CHACHA20_POLY1305]
    eph, aad = bytes(range(64)), b"aad!"
    seeds = {}
    for k, kem in enumerate(kems):
        kdf, aead = k % 3, (k + 1) % 3
        suite = hpke.Suite(kem, kdfs[kdf], aeads[aead])
        _, pk = suite.derive_key_pair(b"korvix fuzz hpke")
        msg = suite.encrypt(b"hello hpke", pk)
        head = u8(k) + u8(kdf) + u8(aead)
        seeds[f"raw_valid_{kem.name}"] = head + u8(0) + msg
        seeds[f"raw_tag_flipped_{kem.name}"] = head + u8(0) + msg[:-1] + bytes([msg[-1] ^ 1])
        seeds[f"sealed_intact_{kem.name}"] = head + u8(1) + eph + u16(0) + u8(0) + u8(len(aad)) + aad + b"payload"
        enc = [32, 768, 1088, 1568, 1120][k]
        for name, pos in {"enc_first": 0, "enc_last": enc - 1, "ciphertext": enc, "tag": enc + 8}.items():
            seeds[f"sealed_damaged_{name}_{kem.name}"] = (head + u8(1) + eph + u16(pos) + u8(0x80) + u8(len(aad))
                                                         + aad + b"payload!")
    seeds["raw_low_order_x25519"] = u8(0) + u8(0) + u8(0) + u8(0) + bytes(32) + bytes(16)
    seeds["raw_short"] = u8(4) + u8(2) + u8(2) + u8(0) + bytes(1119)
    seeds["sealed_empty_plaintext"] = u8(2) + u8(1) + u8(2) + u8(1) + eph + u16(0) + u8(0) + u8(0)
    return seeds


def stream_frames() -> dict[str, bytes]:
    def script(chunk, text, limit=0, edits=(), extra=b""):
        head = u8(chunk - 1) + bytes(range(12)) + u8(limit) + u16(len(text)) + text
        return head + u8(len(edits)) + b"".join(u16(pos) + u8(mask) for pos, mask in edits) + extra

    text = bytes(range(80))
    return {
        "intact": script(16, text[:40]),
        "exact_multiple": script(8, text[:64]),
        "chunk_1": script(1, text[:37]),
        "empty_then_junk": script(16, b"", extra=bytes(20) + b"\0\0\0\x05abc"),
        "middle_frame_altered": script(16, text, edits=[(2 * 36 + 10, 1)]),
        "first_frame_altered": script(16, text, edits=[(30, 0x80)]),
        "length_too_long": script(16, text, edits=[(2 * 36 + 3, 0x40)]),
        "length_cut_short": script(16, text, edits=[(36 + 3, 0x08)]),
        "limit_2": script(16, text, limit=2),
        "cut_frame_after": script(16, text[:32], extra=b"\0\0\0\x10" + bytes(9)),
    }


def chunked_runs() -> dict[str, bytes]:
    def script(length, aes256=False, near_limit=False, index=0, final=True, edits=(), extra=b""):
        head = u8(aes256) + bytes(range(1, 33)) + bytes(range(40, 52))
        head += u8(near_limit) + u16(index) + u8(final) + u16(length)
        return head + u8(len(edits)) + b"".join(struct.pack("<I", pos) + u8(mask) for pos, mask in edits) + extra

    c = 16384
    return {
        "empty_final": script(0),
        "short_final": script(100, aes256=True, index=300),
        "full_then_empty": script(c),
        "two_full_not_final": script(2 * c, final=False, index=255),
        "not_final_partial": script(c + 1, final=False),
        "last_index": script(5, near_limit=True, index=0),
        "past_the_limit": script(c, near_limit=True, index=0),
        "second_chunk_altered": script(2 * c + 9, edits=[(c + 16 + 3, 1)]),
        "tag_altered": script(40, aes256=True, edits=[(40 + 15, 0x80)]),
        "extended": script(3 * c, extra=bytes(17)),
        "partial_chunk_after": script(c, final=False, extra=bytes(10)),
    }


def main() -> None:
    makers = (base64_std, base64_url, public_key_text, wrapped_key, transit, stream, stream_frames, aes_gcm_backends,
              chacha20poly1305_backends, mlkem_backends, x25519_backends, sha256_backends, sha512_backends,
              hpke_open, chunked_runs)
    wanted = set(sys.argv[1:]) or {m.__name__ for m in makers}
    for target in makers:
        if target.__name__ not in wanted:
            continue
        d = CORPUS / target.__name__
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        for name, data in target().items():
            (d / name).write_bytes(data)


if __name__ == "__main__":
    main()
