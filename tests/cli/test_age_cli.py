"""The korvix command speaking age: keygen/pubkey --age, encrypt to age recipients,
recipient files and passphrases, decrypt by the file's first bytes, and the refusals."""

import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import korvix
from helpers import child_env, main_fails, main_ok  # main_*: the command's in-process runners
from korvix import age, cli, keys
from korvix.cli import _age_keys, _passphrase, _progress

CHUNK = age.CHUNK_SIZE
PACKAGE_ROOT = str(Path(korvix.__file__).resolve().parent.parent)


@pytest.fixture(autouse=True)
def no_passphrase_env(monkeypatch):
    monkeypatch.delenv(_passphrase.PASSPHRASE_ENV, raising=False)
    monkeypatch.setattr(_age_keys, "SCRYPT_WORK_FACTOR", 4)  # quick; the format is the same


def keygen(capsys, path, *options):
    main_ok("keygen", "--age", *options, "-o", path)
    return capsys.readouterr().out.strip()


@pytest.fixture(scope="module")
def keyfiles(tmp_path_factory):
    """Two post-quantum identity files and one classical, with their recipients."""
    folder = tmp_path_factory.mktemp("agekeys")
    found = {}
    for name, kind in [("pq1", age.HybridIdentity), ("pq2", age.HybridIdentity),
                       ("x", age.X25519Identity)]:
        identity = kind.generate()
        path = folder / f"{name}.txt"
        path.write_text(f"# public key: {identity.recipient}\n{identity.to_string()}\n")
        path.chmod(0o600)  # as a secret key file should be (the command warns otherwise)
        found[name] = (path, str(identity.recipient))
    return found


# Start-up: what a small age file costs in imports. The child runs with -S: a site's .pth
# files may import some of these first.
AGE_STARTUP_CHILD = """
import sys
before = set(sys.modules)
from korvix.cli import main
assert main(sys.argv[1:]) == 0
print(" ".join(sorted(set(sys.modules) - before)))
"""
HYBRID_ONLY = {"korvix.hpke", "korvix.xwing"}  # HPKE with MLKEM768-X25519
OPENSSL = {"hashlib", "hmac", "_hashlib"}  # loading OpenSSL costs milliseconds


@pytest.mark.parametrize("kind,command,unwanted", [
    ("x", "encrypt", HYBRID_ONLY | OPENSSL),
    ("x", "decrypt", HYBRID_ONLY | OPENSSL),
])
def test_age_commands_import_only_what_they_use(keyfiles, tmp_path, kind, command, unwanted):
    identity, recipient = keyfiles[kind]
    plain, sealed = tmp_path / "plain", tmp_path / "plain.age"
    plain.write_bytes(b"x" * 1024)
    age_file = age.encrypt_bytes(plain.read_bytes(), age.parse_recipient(recipient))
    sealed.write_bytes(age_file)
    argv = (["encrypt", "-r", recipient, "-o", tmp_path / "out.age", plain] if command == "encrypt"
            else ["decrypt", "-i", identity, "-o", tmp_path / "out", sealed])
    out = subprocess.run([sys.executable, "-S", "-c", AGE_STARTUP_CHILD, *map(str, argv)],
                         env=child_env(), capture_output=True, text=True, check=True)
    assert set(out.stdout.split()) & unwanted == set()


def test_keygen_writes_age_identity_files(capsys, tmp_path):
    recipient = keygen(capsys, tmp_path / "pq.txt")
    text = (tmp_path / "pq.txt").read_text()
    assert stat.S_IMODE((tmp_path / "pq.txt").stat().st_mode) == 0o600
    assert text.startswith("# created: ") and f"# public key: {recipient}\n" in text
    [identity] = age.parse_identity_file(text)
    assert isinstance(identity, age.HybridIdentity) and str(identity.recipient) == recipient
    assert recipient.startswith("age1pq1")
    classical = keygen(capsys, tmp_path / "x.txt", "--classical")
    assert classical.startswith("age1") and not classical.startswith("age1pq1")
    for name, expected in [("pq.txt", recipient), ("x.txt", classical)]:
        main_ok("pubkey", tmp_path / name)          # recognised by its content
        assert capsys.readouterr().out == expected + "\n"
        main_ok("pubkey", "--age", tmp_path / name)
        assert capsys.readouterr().out == expected + "\n"
    main_fails(capsys, "keygen", "--age", "-o", tmp_path / "pq.txt")  # never overwritten


@pytest.mark.parametrize("armor", [False, True])
@pytest.mark.parametrize("size", [0, CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK])
def test_round_trip_at_chunk_edges(tmp_path, keyfiles, size, armor):
    path, recipient = keyfiles["pq1"]
    data = os.urandom(size)
    (tmp_path / "in").write_bytes(data)
    main_ok("encrypt", "-r", recipient, *(["-a"] if armor else []), "-o", tmp_path / "in.age",
            tmp_path / "in")
    blob = (tmp_path / "in.age").read_bytes()
    assert blob.startswith(b"-----BEGIN AGE" if armor else b"age-encryption.org/v1\n")
    main_ok("decrypt", "-i", path, "-o", tmp_path / "out", tmp_path / "in.age")
    assert (tmp_path / "out").read_bytes() == data


def test_several_recipients_and_recipient_files(tmp_path, keyfiles):
    (tmp_path / "in").write_bytes(b"for the team")
    (tmp_path / "team.txt").write_text(f"# the team\n{keyfiles['pq2'][1]}\n")
    main_ok("encrypt", "-r", keyfiles["pq1"][1], "-R", tmp_path / "team.txt",
            "-o", tmp_path / "in.age", tmp_path / "in")
    for name in ("pq1", "pq2"):
        out = tmp_path / f"out-{name}"
        main_ok("decrypt", "-i", keyfiles["x"][0], "-i", keyfiles[name][0], "-o", out,
                tmp_path / "in.age")
        assert out.read_bytes() == b"for the team"


def test_passphrase_files_need_no_identity(monkeypatch, tmp_path):
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "correct horse")
    (tmp_path / "in").write_bytes(b"diary")
    main_ok("encrypt", "-p", "-o", tmp_path / "in.age", tmp_path / "in")
    main_ok("decrypt", "-o", tmp_path / "out", tmp_path / "in.age")
    assert (tmp_path / "out").read_bytes() == b"diary"
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "wrong")
    assert cli.main(["decrypt", "-o", str(tmp_path / "out2"), str(tmp_path / "in.age")]) == 1
    assert not (tmp_path / "out2").exists()


def test_passphrase_protected_identity_file(capsys, monkeypatch, tmp_path):
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "key words")
    recipient = keygen(capsys, tmp_path / "key.age", "--passphrase")
    assert (tmp_path / "key.age").read_bytes().startswith(b"-----BEGIN AGE ENCRYPTED FILE-----")
    main_ok("pubkey", tmp_path / "key.age")
    assert capsys.readouterr().out.strip() == recipient
    (tmp_path / "in").write_bytes(b"x" * 1000)
    main_ok("encrypt", "-r", recipient, "-o", tmp_path / "in.age", tmp_path / "in")
    main_ok("decrypt", "-i", tmp_path / "key.age", "-o", tmp_path / "out", tmp_path / "in.age")
    assert (tmp_path / "out").read_bytes() == b"x" * 1000
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "other words")
    err = main_fails(capsys, "decrypt", "-i", tmp_path / "key.age", tmp_path / "in.age")
    assert f"{tmp_path / 'key.age'}: " in err and "passphrase" in err  # korvix.age's words


def refusals(keyfiles, tmp_path):
    pq, x = keyfiles["pq1"][1], keyfiles["x"][1]
    korvix_id = tmp_path / "korvix-id.txt"
    keys.write_identity(korvix_id, keys.generate_identity())
    return [
        (["encrypt", "-r", pq, "-r", x], "only as strong"),
        (["encrypt", "-p", "-r", pq], "only recipient"),
        (["encrypt", "-r", pq, "-r", "MLKEM-not-age"], "not an age recipient"),
        (["encrypt", "-r", pq, "--chunk-size", "16k"], "age chunks"),
        (["encrypt", "-r", pq.upper()], "lower case"),
        (["encrypt", "-r", "a", "-r", "b"], "for several, encrypt to age recipients"),
        (["keygen", "--classical", "-o", tmp_path / "k"], "add --age"),
        (["keygen", "--age", "--level", "1024", "-o", tmp_path / "k"], "age identities are"),
        (["decrypt", "-i", korvix_id, tmp_path / "file.age"], "korvix identities open korvix"),
        (["decrypt", "-i", keyfiles["pq2"][0], tmp_path / "file.age"], "none of the identities"),
    ]


def test_refusals_are_one_line(capsys, tmp_path, keyfiles):
    (tmp_path / "in").write_bytes(b"x")
    main_ok("encrypt", "-r", keyfiles["pq1"][1], "-o", tmp_path / "file.age", tmp_path / "in")
    for args, fragment in refusals(keyfiles, tmp_path):
        err = main_fails(capsys, *args, tmp_path / "in") if args[0] == "encrypt" else \
            main_fails(capsys, *args)
        assert fragment in err, (args, err)


def test_pipeline_through_stdin_and_stdout(keyfiles):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVIX_")}
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT, env.get("PYTHONPATH", "")])
    data = os.urandom(CHUNK + 7)

    def run(*args, data):
        return subprocess.run([sys.executable, "-m", "korvix", *map(str, args)], input=data,
                              capture_output=True, env=env, check=True, timeout=120).stdout

    blob = run("encrypt", "-a", "-r", keyfiles["pq1"][1], data=data)
    assert run("decrypt", "-i", keyfiles["pq1"][0], data=blob) == data


AGE = shutil.which("age")


@pytest.mark.skipif(AGE is None, reason="the age binary is not installed")
def test_age_binary_reads_and_writes_with_the_cli(capsys, tmp_path):
    recipient = keygen(capsys, tmp_path / "key.txt", "--classical")
    data = os.urandom(2 * CHUNK + 3)
    (tmp_path / "in").write_bytes(data)
    main_ok("encrypt", "-r", recipient, "-o", tmp_path / "ours.age", tmp_path / "in")
    out = subprocess.run([AGE, "-d", "-i", tmp_path / "key.txt", tmp_path / "ours.age"],
                         capture_output=True, check=True, timeout=60).stdout
    assert out == data
    subprocess.run([AGE, "-a", "-R", "-", "-o", tmp_path / "theirs.age", tmp_path / "in"],
                   input=recipient.encode(), check=True, timeout=60)
    main_ok("decrypt", "-i", tmp_path / "key.txt", "-o", tmp_path / "out", tmp_path / "theirs.age")
    assert (tmp_path / "out").read_bytes() == data


def test_passphrase_from_a_file_with_a_chosen_cost(tmp_path):
    (tmp_path / "pw").write_text("from a file, not typed\n")
    (tmp_path / "in").write_bytes(b"scripted")
    main_ok("encrypt", "--passphrase-file", tmp_path / "pw", "--cost", 16,
            "-o", tmp_path / "in.age", tmp_path / "in")
    assert b"\n-> scrypt " in (blob := (tmp_path / "in.age").read_bytes())
    assert blob.split(b"\n")[1].endswith(b" 16")
    main_ok("decrypt", "--passphrase-file", tmp_path / "pw", "-o", tmp_path / "out",
            tmp_path / "in.age")
    assert (tmp_path / "out").read_bytes() == b"scripted"


@pytest.mark.parametrize("armor", [False, True])
def test_progress_bar_ends_full(capsys, tmp_path, keyfiles, armor):
    """The age reader counts payload bytes against the file's size (header and armour
    included): the bar must still end at 100% once the file has decrypted."""
    path, recipient = keyfiles["pq1"]
    (tmp_path / "in").write_bytes(bytes(_progress.PROGRESS_MIN + 1))
    main_ok("encrypt", "-q", "-r", recipient, *(["-a"] if armor else []),
            "-o", tmp_path / "in.age", tmp_path / "in")
    capsys.readouterr()
    main_ok("decrypt", "--progress", "-i", path, "-o", tmp_path / "out", tmp_path / "in.age")
    last = capsys.readouterr().err.rstrip("\n").split("\r")[-1]
    assert last.startswith("decrypting 100% [####"), last
