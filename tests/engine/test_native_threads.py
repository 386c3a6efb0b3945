"""Native objects shared between threads, as the lock policy of the bindings promises
(docs/threads.md): immutable keys are shared freely, streams refuse a second thread with
RuntimeError, HPKE contexts serialise their callers. Engine work on 4 KiB or more runs with
the interpreter lock released, so these threads really overlap inside the engine.

Every test starts its threads together at a barrier and checks every byte it gets back:
  - keys: 4 threads x 40 rounds on one KeyPair (decapsulate), one AESGCM and one
    ChaCha20Poly1305 object (seal and open 64 KiB), against answers made in one thread;
  - HPKE: 4 threads x 16 seals on one sender context (every other message 1 MiB), then
    4 threads opening the lot on one recipient context;
  - streams: 4 threads x 12 chunks of 256 KiB on one core StreamEncryptorHandle and on one
    batch _StreamSealer, refused calls retried.
A stream's frames, and an HPKE context's messages, come out in an order the threads decide,
and the other side must take them in sequence. Neither side advances on a failed open, so
the tests recover the order by trial: each round opens the one pending item that fits the
next sequence number. Every item opening exactly once, with its own plaintext, shows that
no two calls shared a sequence number (a nonce) and none was lost. Each test prints what it
did: operations, threads, refusals.
"""

import os
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

import _korvix_core as core
import _korvix_native as native
import korvix
from helpers import run_threads
from korvix import DecryptionError, SecurityLevel, hpke
from korvix.hazmat import AESGCM, ChaCha20Poly1305

THREADS = 4
BIG = 1 << 18  # per stream chunk: long enough for another thread to arrive meanwhile


def open_in_sequence(items, try_open):
    """Opens every item once, in the order the opening side's sequence number demands:
    try_open(item) returns the plaintext or raises DecryptionError without advancing.
    Returns the plaintexts in sequence order; fails if some item never opens."""
    pending, opened = list(items), []
    while pending:
        for item in pending:
            try:
                opened.append(try_open(item))
            except DecryptionError:
                continue
            pending.remove(item)
            break
        else:
            pytest.fail(f"{len(pending)} of {len(items)} items open at no sequence number "
                        "(two calls shared one, or one was lost)")
    return opened


def message(tag, i, j, size):
    head = f"{tag} {i} {j} ".encode()
    return head + bytes(size - len(head)) if size > len(head) else head


def test_keys_are_shared_freely():
    kp = korvix.generate_keypair(SecurityLevel.ML_KEM_768)
    capsule, secret = core.encapsulate(kp.public_key, SecurityLevel.ML_KEM_768)
    aeads = [AESGCM(os.urandom(32)), ChaCha20Poly1305(os.urandom(32))]
    nonce, data = os.urandom(12), os.urandom(1 << 16)
    sealed = [a.encrypt(nonce, data, b"aad") for a in aeads]
    rounds = 40

    def job(_):
        for _ in range(rounds):
            assert core.decapsulate(capsule, kp.secret_key, SecurityLevel.ML_KEM_768) == secret
            for a, s in zip(aeads, sealed):
                assert a.encrypt(nonce, data, b"aad") == s
                assert a.decrypt(nonce, s, b"aad") == data

    run_threads(job, THREADS)
    print(f"keys: {THREADS} threads x {rounds} rounds x 5 operations on one KeyPair, AESGCM, ChaCha20Poly1305")


@pytest.mark.parametrize("kem", [hpke.KEM.X25519, hpke.KEM.MLKEM768_X25519], ids=lambda k: k.name)
def test_hpke_contexts_serialise_their_callers(kem):
    suite = hpke.Suite(kem, hpke.KDF.HKDF_SHA256, hpke.AEAD.AES_128_GCM)
    sk, pk = suite.generate_key_pair()
    enc, sender = suite.setup_sender(pk, b"threads")
    per_thread = 16
    sealed = []

    def seal(i):
        for j in range(per_thread):
            pt = message("hpke", i, j, 1 << 20 if j % 2 else 0)
            sealed.append((pt, sender.seal(pt, b"aad")))

    run_threads(seal, THREADS)
    assert len(sealed) == THREADS * per_thread

    # In sequence order, by trial, on a private context: every message exactly once.
    check = suite.setup_recipient(enc, sk, b"threads")

    def try_open(item):
        pt, ct = item
        assert check.open(ct, b"aad") == pt
        return pt

    in_order = open_in_sequence(sealed, try_open)
    assert sorted(in_order) == sorted(pt for pt, _ in sealed)

    # The same messages in that order, opened by threads racing on one recipient context:
    # each thread opens the first message not yet opened. Two threads on one message at
    # one sequence number would both succeed without the context's lock; with it, the
    # second finds the number moved on and fails.
    queue = [ct for _, ct in sorted(sealed, key=lambda item: in_order.index(item[0]))]
    recipient = suite.setup_recipient(enc, sk, b"threads")
    opened, doubles, guard = {}, [], threading.Lock()

    def open_some(_):
        deadline = time.monotonic() + 30
        while len(opened) < len(queue) and time.monotonic() < deadline:
            index = next((k for k in range(len(queue)) if k not in opened), None)
            if index is None:
                return
            try:
                pt = recipient.open(queue[index], b"aad")
            except DecryptionError:
                continue  # another thread took this one
            with guard:
                if index in opened:
                    doubles.append(index)
                opened[index] = pt

    run_threads(open_some, THREADS)
    assert doubles == []
    assert [opened.get(k) for k in range(len(queue))] == in_order
    print(f"hpke {kem.name}: {THREADS} threads x {per_thread} seals on one context, "
          f"all {len(sealed)} opened once in sequence")


def core_frames(handle, pt):
    """The core handle's frame for one chunk: [len || ciphertext || tag]."""
    return handle.encrypt_chunk(pt)


def batch_frames(sealer, pt):
    return sealer.seal(pt)


def core_open(dec):
    def try_open(item):
        pt, frame = item
        assert dec.decrypt_chunk(frame[4:-16], frame[-16:]) == pt
        return pt
    return try_open


def batch_open(opener):
    def try_open(item):
        pt, frame = item
        assert opener.open(frame, 0) == (pt, len(frame), 1)
        return pt
    return try_open


STREAMS = [
    ("core handle", lambda kp: core.stream_encryptor_new(kp.public_key, BIG, SecurityLevel.ML_KEM_768),
     core_frames,
     lambda h, kp: core_open(core.stream_decryptor_from_header(h, kp.secret_key, SecurityLevel.ML_KEM_768)),
     "Already borrowed"),
    ("batch sealer", lambda kp: native._stream_sealer_new(kp.public_key, BIG, 768),
     batch_frames, lambda h, kp: batch_open(native._stream_opener_new(h, kp.secret_key, 768)),
     "this stream is in use by another thread"),
]


@pytest.mark.parametrize("name,start,seal,opener,refusal", STREAMS, ids=[s[0] for s in STREAMS])
def test_streams_refuse_a_second_thread(name, start, seal, opener, refusal):
    kp = korvix.generate_keypair(SecurityLevel.ML_KEM_768)
    header, stream = start(kp)
    per_thread = 12
    frames, refused, lock = [], [0], threading.Lock()

    def job(i):
        for j in range(per_thread):
            pt = message(name, i, j, BIG)
            while True:
                try:
                    frame = seal(stream, pt)
                    break
                except RuntimeError as exc:
                    assert str(exc) == refusal
                    with lock:
                        refused[0] += 1
            frames.append((pt, frame))

    run_threads(job, THREADS)
    assert len(frames) == THREADS * per_thread
    in_order = open_in_sequence(frames, opener(header, kp))
    assert sorted(in_order) == sorted(pt for pt, _ in frames)
    print(f"{name}: {THREADS} threads x {per_thread} chunks of {BIG} bytes, "
          f"{refused[0]} calls refused and retried, every frame opened once")


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded CPython")
def test_importing_the_modules_leaves_the_interpreter_lock_off():
    """Each module declares Py_mod_gil: importing one without it would turn the lock back on
    (with a RuntimeWarning, an error here)."""
    code = "import korvix, _korvix_native, _korvix_testing, sys; assert not sys._is_gil_enabled()"
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True, env=env)
