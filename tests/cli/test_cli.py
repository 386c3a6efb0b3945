"""The korvix command line: in-process for the tables, in a subprocess for stdin, stdout,
terminals and exit statuses."""

import fcntl
import os
import pty
import re
import select
import signal
import stat
import struct
import subprocess
import sys
import termios

import pytest
from cryptography.hazmat.primitives import serialization as ser
from cryptography.hazmat.primitives.asymmetric import ec, mlkem

import korvix
from helpers import FAST, LEVEL, PEER, child_env, file_mode, korvix_cmd, main_fails, main_ok, run
from korvix import SecurityLevel, cli, files, keys
from korvix.cli import _keyfiles, _options, _passphrase, _progress, _recipients, encrypt

LEVELS = [512, 768, 1024]
CS = 16


def read_all(master):
    """Everything a pseudo-terminal's master side receives until every child has let go."""
    seen = b""
    while select.select([master], [], [], 60)[0]:  # a child stuck waiting on input: give up
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO once the children have closed their end
            break
        if not data:
            break
        seen += data
    os.close(master)
    return seen


def open_pty(columns=80):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    return master, slave


def run_on_pty(*args, stdin, stdout, pty_for=("stderr",), columns=80, typed=None):
    """Run with the named streams on a pseudo-terminal; returns (status, what the terminal saw).
    `typed` is written to the terminal first (stdin on it: what a user types)."""
    master, slave = open_pty(columns)
    streams = {"stdin": stdin, "stdout": stdout, "stderr": subprocess.PIPE}
    streams.update({name: slave for name in pty_for})
    proc = subprocess.Popen(korvix_cmd(*args), env=child_env(), **streams)
    os.close(slave)
    if typed is not None:
        os.write(master, typed)
    seen = read_all(master)
    err = proc.stderr.read() if proc.stderr else b""
    try:
        return proc.wait(timeout=60), seen + err
    except subprocess.TimeoutExpired:
        proc.kill()
        raise


def run_with_terminal(*args, answers, stdin=None, stdout=None):
    """Run with a pseudo-terminal as the controlling terminal (what getpass opens), stdin and
    stdout optionally redirected to files; each answer is typed after the next prompt."""
    pid, master = pty.fork()
    if pid == 0:  # the child: redirect, then become the command
        try:
            for path, fd, mode in ((stdin, 0, os.O_RDONLY), (stdout, 1, os.O_WRONLY | os.O_CREAT)):
                if path is not None:
                    os.dup2(os.open(path, mode, 0o600), fd)
            os.execve(sys.executable, korvix_cmd(*args), child_env())
        finally:
            os._exit(127)
    seen, pending = b"", list(answers)
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # EIO: the child has gone
            break
        if not data:
            break
        seen += data
        if pending and seen.endswith(b": "):  # a prompt, waiting (echo is off by now)
            os.write(master, pending.pop(0).encode() + b"\n")
    os.close(master)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), seen


@pytest.fixture(autouse=True)
def no_passphrase_env(monkeypatch):
    for name in (_passphrase.PASSPHRASE_ENV, _passphrase.NEW_PASSPHRASE_ENV, _passphrase.REQUIRE_PASSPHRASE_ENV):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def fast_default(monkeypatch):
    """New passphrases at a small cost, unless a test asks for one."""
    monkeypatch.setattr(keys, "DEFAULT_COST", FAST)


@pytest.fixture(scope="module")
def ids(tmp_path_factory):
    """An unprotected identity file and its public key file per level."""
    folder = tmp_path_factory.mktemp("ids")
    out = {}
    for level in LEVELS:
        identity = keys.generate_identity(LEVEL[level])
        path = folder / f"id{level}.txt"
        keys.write_identity(path, identity)
        pub = folder / f"id{level}.pub"
        pub.write_text(_recipients.public_key_text(identity.public_key, identity.level))
        out[level] = (path, pub, identity)
    return out


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("length", [0, 1, CS - 1, CS, CS + 1, 4 * CS + 3])
def test_file_round_trip(tmp_path, ids, level, length):
    identity_path, pub, identity = ids[level]
    data = os.urandom(length)
    (tmp_path / "in").write_bytes(data)
    main_ok("encrypt", "-r", pub, "--chunk-size", CS, "-o", tmp_path / "in.kvx", tmp_path / "in")
    blob = (tmp_path / "in.kvx").read_bytes()
    assert files.decrypt_bytes(blob, identity.secret_key) == data
    main_ok("decrypt", "-i", identity_path, "-o", tmp_path / "out", tmp_path / "in.kvx")
    assert (tmp_path / "out").read_bytes() == data
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in", "in.kvx", "out"]


def test_pipeline_through_stdin_and_stdout(ids):
    identity_path, pub, _ = ids[768]
    data = os.urandom(2 << 20)
    enc = run("encrypt", "-r", pub.read_text(), input=data)
    assert enc.returncode == 0 and enc.stderr == b""
    dec = run("decrypt", "-i", identity_path, input=enc.stdout)
    assert dec.returncode == 0 and dec.stdout == data


@pytest.mark.parametrize("form", ["armour", "json", "url", "spki", "file"])
def test_recipient_forms(ids, form):
    _, pub, identity = ids[1024]
    text = str(pub) if form == "file" else _recipients.public_key_text(identity.public_key,
                                                                 identity.level, form)
    public_key, level = _recipients.parse_recipient(text)
    assert public_key == identity.public_key and level == SecurityLevel.ML_KEM_1024


def test_public_key_text_is_the_cores_armour():
    kp = korvix.generate_keypair(SecurityLevel.ML_KEM_512)
    assert _recipients.public_key_text(kp.public_key, kp.level) == kp.public_key_pem()
    assert _recipients.public_key_text(kp.public_key, kp.level, "json") == kp.public_key_json() + "\n"


def two_keys(ids, tmp_path):
    path = tmp_path / "two.pub"
    path.write_text(ids[768][1].read_text() + ids[512][1].read_text())
    return path


@pytest.mark.parametrize("recipient,fragment", [
    (lambda ids, tmp: ids[768][0], "is a secret key (KORVIX IDENTITY); give its public key"),
    (lambda ids, tmp: "not a key", "'not a key' is neither a public key nor an existing file"),
    (lambda ids, tmp: "hello", "neither a public key nor an existing file"),
    (lambda ids, tmp: "nosuch.pub", "cannot read the recipient nosuch.pub: No such file"),
    (lambda ids, tmp: tmp / "keys" / "a.pub", "a.pub: No such file or directory"),
    (lambda ids, tmp: tmp, "Is a directory"),
    (lambda ids, tmp: "A" * 1000, "a 750-byte key matches no ML-KEM public key size"),
    (lambda ids, tmp: korvix.serialize_public_key(ids[512][2].secret_key),
     "size of an ML-KEM-512 secret key"),
    (lambda ids, tmp: "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9",
     "the recipient: SSH keys (ssh-ed25519, ssh-rsa) are not supported as recipients"),
    (lambda ids, tmp: two_keys(ids, tmp), "holds 2 public keys: a korvix file has one recipient"),
    (lambda ids, tmp: '{"algorithm":"RSA","level":"ML_KEM_768","public_key":"AA"}', "unsupported"),
], ids=["identity", "words", "word", "missing file", "missing path", "folder", "wrong size",
        "secret key text", "ssh", "two keys in a file", "bad json"])
def test_bad_recipients(capsys, tmp_path, ids, recipient, fragment):
    (tmp_path / "in").write_bytes(b"x")
    # --recipient=: URL-safe Base64 may start with '-', which the parser takes for an option
    err = main_fails(capsys, "encrypt", f"--recipient={recipient(ids, tmp_path)}", "-o",
                     tmp_path / "o", tmp_path / "in")
    assert fragment in err and not (tmp_path / "o").exists()


def test_a_second_recipient_is_refused_with_no_output(ids):
    result = run("encrypt", "-r", ids[768][1], "-r", ids[512][1], input=b"secret")
    assert result.returncode == 1 and result.stdout == b""
    assert result.stderr == b"korvix: error: 2 recipients given: a korvix file has one" \
                            b" recipient; for several, encrypt to age recipients (korvix keygen" \
                            b" --age)\n"


@pytest.mark.parametrize("order,status", [(["other", "right"], 0), (["right", "other"], 0),
                                          (["other", "1024"], 1), (["other", "other"], 1)])
def test_several_identities_are_tried_in_turn(ids, tmp_path, order, status):
    other = tmp_path / "other.txt"
    keys.write_identity(other, keys.generate_identity())
    paths = {"right": ids[768][0], "other": other, "1024": ids[1024][0]}
    data = os.urandom(3 * CS)
    blob = files.encrypt_bytes(data, ids[768][2], chunk_size=CS)
    args = [a for name in order for a in ("-i", paths[name])]
    result = run("decrypt", *args, input=blob)  # through a pipe: the first frame is replayed
    assert result.returncode == status
    if status == 0:
        assert result.stdout == data and result.stderr == b""
    else:
        assert result.stdout == b"" and b"none of the 2 identities opens this file" in result.stderr


@pytest.mark.parametrize("content,fragment", [
    (lambda ids: ids[768][1].read_bytes(), "holds a public key; decrypting needs the identity"),
    (lambda ids: b"AGE-SECRET-KEY-1QQQQ\n", "is an age identity"),
    (lambda ids: b"hello\n", "is not a usable identity"),
    (None, "cannot read the identity"),
], ids=["public key", "age", "text", "missing"])
def test_bad_identities(capsys, tmp_path, ids, content, fragment):
    path = tmp_path / "id"
    if content is not None:
        path.write_bytes(content(ids))
        path.chmod(0o600)  # no warning about its mode beside the error
    (tmp_path / "in.kvx").write_bytes(files.encrypt_bytes(b"x", ids[768][2]))
    err = main_fails(capsys, "decrypt", "-i", path, "-o", tmp_path / "out", tmp_path / "in.kvx")
    assert fragment in err and not (tmp_path / "out").exists()


def damaged(blob):
    frame3 = 8 + 1088 + 16 + 3 * (CS + 20) + 6
    return {
        "altered in frame 0": blob[:8 + 1088 + 20] + b"\xff" + blob[8 + 1088 + 21:],
        "altered in frame 3": blob[:frame3] + bytes([blob[frame3] ^ 1]) + blob[frame3 + 1:],
        "cut at the end marker": blob[:-20],
        "cut inside the header": blob[:100],
        "trailing byte": blob + b"\x00",
        "flipped tag": blob[:-1] + bytes([blob[-1] ^ 1]),
        "not korvix": b"%PDF-1.7 " + blob[9:],
    }


CASES = [
    ("altered in frame 0", 768, "wrong identity, or the data was altered"),
    ("altered in frame 3", 768, f"frame 3 (at byte {8 + 1088 + 16 + 3 * (CS + 20)}) failed"
                                " authentication after 3 verified frames: the data was altered"),
    ("cut at the end marker", 768, "cut short"),
    ("cut inside the header", 768, "cut short"),
    ("trailing byte", 768, "after the end marker"),
    ("flipped tag", 768, "decryption failed"),
    ("not korvix", 768, "not a korvix"),
    (None, 1024, "ML-KEM-768 key, but the secret key is ML-KEM-1024"),
]


@pytest.mark.parametrize("case,level,fragment", CASES, ids=[f"{c}-{lv}" for c, lv, _ in CASES])
def test_failed_decryption_leaves_no_output(capsys, tmp_path, ids, case, level, fragment):
    data = os.urandom(5 * CS)
    blob = files.encrypt_bytes(data, ids[768][2].public_key, chunk_size=CS)
    (tmp_path / "in.kvx").write_bytes(damaged(blob)[case] if case else blob)
    (tmp_path / "out").write_bytes(b"previous contents")
    err = main_fails(capsys, "decrypt", "-i", ids[level][0], "-o", tmp_path / "out",
                     tmp_path / "in.kvx")
    assert fragment in err
    assert (tmp_path / "out").read_bytes() == b"previous contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.kvx", "out"]


def test_wrong_identity_of_the_same_level(capsys, tmp_path, ids):
    other = tmp_path / "other.txt"
    keys.write_identity(other, keys.generate_identity())
    (tmp_path / "in.kvx").write_bytes(files.encrypt_bytes(b"secret", ids[768][2].public_key))
    err = main_fails(capsys, "decrypt", "-i", other, "-o", tmp_path / "out", tmp_path / "in.kvx")
    assert "wrong identity" in err and not (tmp_path / "out").exists()


def test_decryption_failure_to_stdout_is_one_line(ids):
    blob = files.encrypt_bytes(os.urandom(3 * CS), ids[512][2].public_key, chunk_size=CS)
    result = run("decrypt", "-i", ids[512][0], input=blob[:-5])
    assert result.returncode == 1
    assert result.stderr == b"korvix: error: encrypted data is cut short: it ends inside a frame\n"


def test_keygen_writes_0600_and_never_overwrites(capsys, tmp_path):
    path = tmp_path / "id.txt"
    capsys.readouterr()
    main_ok("keygen", "--level", "512", "-o", path)
    public = capsys.readouterr().out
    assert file_mode(path) == 0o600
    identity = keys.read_identity(path)
    assert identity.level == SecurityLevel.ML_KEM_512
    assert _recipients.parse_recipient(public)[0] == identity.public_key
    before = path.read_bytes()
    assert "already exists" in main_fails(capsys, "keygen", "-o", path)
    assert path.read_bytes() == before


def test_keygen_to_stdout_and_never_to_a_terminal(tmp_path):
    result = run("keygen", "-o", "-")
    assert result.returncode == 0
    identity = keys.load_identity(result.stdout)
    assert result.stderr.startswith(b"Public key:\n")
    assert _recipients.parse_recipient(result.stderr.decode()[12:])[0] == identity.public_key
    status, seen = run_on_pty("keygen", stdin=subprocess.DEVNULL, stdout=None,
                              pty_for=("stdout", "stderr"))
    assert status == 1 and b"refusing to print a secret key" in seen and b"BEGIN" not in seen


def test_ciphertext_is_never_written_to_a_terminal(ids):
    status, seen = run_on_pty("encrypt", "-r", ids[768][1], stdin=subprocess.DEVNULL,
                              stdout=None, pty_for=("stdout", "stderr"))
    assert status == 1 and b"refusing to write encrypted data to a terminal" in seen


@pytest.mark.parametrize("on_terminal,flag,drawn", [
    (True, None, True), (True, "--quiet", False), (False, None, False), (False, "--progress", True),
])
def test_progress_bar_where_it_is_drawn(tmp_path, ids, on_terminal, flag, drawn):
    source = tmp_path / "big"
    source.write_bytes(os.urandom(_progress.PROGRESS_MIN + (1 << 20)))
    flags = [flag] if flag else []
    with open(source, "rb") as stdin, open(tmp_path / "big.kvx", "wb") as stdout:
        if on_terminal:
            status, seen = run_on_pty("encrypt", *flags, "-r", ids[768][1], stdin=stdin,
                                      stdout=stdout, columns=40)
        else:
            result = run("encrypt", *flags, "-r", ids[768][1], stdin=stdin, stdout=stdout)
            status, seen = result.returncode, result.stderr
    assert status == 0
    if drawn:  # on the terminal every state of the line fits 40 columns (39 drawn)
        states = seen.decode().replace("\r\n", "\n").split("\r")[1:]
        width = 39 if on_terminal else 79
        assert states and all(len(s.rstrip("\n").rstrip()) <= width for s in states)
        assert states[-1].startswith("encrypting 100%") and states[-1].endswith("\n")
    else:
        assert seen == b""
    blob = (tmp_path / "big.kvx").read_bytes()
    assert files.decrypt_bytes(blob, ids[768][2].secret_key) == source.read_bytes()


def test_one_bar_at_a_time_in_a_pipeline(tmp_path, ids):
    """encrypt | decrypt on one terminal: never both bars at once (each process draws only
    while it holds the terminal's lock, and ends its line before letting go)."""
    source = tmp_path / "big"
    source.write_bytes(os.urandom(3 * _progress.PROGRESS_MIN))
    master, slave = open_pty(60)
    with open(source, "rb") as stdin, open(tmp_path / "out", "wb") as stdout:
        first = subprocess.Popen(korvix_cmd("encrypt", "-r", ids[768][1]), env=child_env(),
                                 stdin=stdin, stdout=subprocess.PIPE, stderr=slave)
        second = subprocess.Popen(korvix_cmd("decrypt", "-i", ids[768][0]), env=child_env(),
                                  stdin=first.stdout, stdout=stdout, stderr=slave)
        first.stdout.close()
        os.close(slave)
        seen = read_all(master).decode()
    assert first.wait(timeout=60) == 0 and second.wait(timeout=60) == 0
    assert (tmp_path / "out").read_bytes() == source.read_bytes()
    labels = [s.split(" ")[0] for s in seen.replace("\r\n", "\n").split("\r")[1:]]
    changes = sum(a != b for a, b in zip(labels, labels[1:]))
    assert labels and changes <= 1  # one bar, then perhaps the other: never interleaved


def test_passphrase_protected_identity(capsys, monkeypatch, tmp_path, fast_default):
    path = tmp_path / "id.txt"
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "first words")
    main_ok("keygen", "--passphrase", "-o", path)
    pub = capsys.readouterr().out
    assert keys.identity_is_protected(path.read_bytes())
    (tmp_path / "m").write_bytes(b"message")
    main_ok("encrypt", "-r", pub, "-o", tmp_path / "m.kvx", tmp_path / "m")

    # no passphrase and no terminal: one clear line, nothing read from the redirected stdin
    result = run("decrypt", "-i", path, input=(tmp_path / "m.kvx").read_bytes())
    assert result.returncode == 1 and _passphrase.PASSPHRASE_ENV.encode() in result.stderr
    assert result.stderr.count(b"\n") == 1

    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "wrong")
    assert "wrong passphrase" in main_fails(capsys, "pubkey", path)

    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "first words")
    monkeypatch.setenv(_passphrase.NEW_PASSPHRASE_ENV, "second words")
    main_ok("passphrase", path)
    assert file_mode(path) == 0o600
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "second words")
    main_ok("decrypt", "-i", path, "-o", tmp_path / "out", tmp_path / "m.kvx")
    assert (tmp_path / "out").read_bytes() == b"message"

    main_ok("passphrase", "--remove", path)
    monkeypatch.delenv(_passphrase.PASSPHRASE_ENV)
    assert not keys.identity_is_protected(path.read_bytes())
    capsys.readouterr()
    main_ok("pubkey", path)
    assert capsys.readouterr().out == pub


@pytest.mark.parametrize("command", ["keygen", "pubkey", "encrypt", "decrypt", "passphrase",
                                     "export", "import"])
def test_help_shows_examples(capsys, command):
    with pytest.raises(SystemExit) as exit_:
        cli.main([command, "--help"])
    out = capsys.readouterr().out
    assert exit_.value.code == 0 and f"korvix {command} " in out and _passphrase.PASSPHRASE_ENV in out


@pytest.mark.parametrize("argv,fragment", [
    ([], "usage: korvix [-h] [--version] COMMAND ...\nkorvix: error: the following arguments are"
         " required: COMMAND\n"),
    (["frobnicate"], "korvix: error: argument COMMAND: invalid choice: 'frobnicate' (choose from"
                     " keygen, pubkey, encrypt, decrypt, passphrase, export, import)\n"),
    (["--frobnicate"], "korvix: error: unrecognized arguments: --frobnicate\n"),
    (["encrypt"], "korvix encrypt: error: one of the arguments -r/--recipient,"
                  " -R/--recipients-file, -p/--passphrase is required\n"),
    (["encrypt", "-r"], "korvix encrypt: error: argument -r/--recipient: expected one argument\n"),
    (["encrypt", "-r", "k", "--chunk-size", "0"], "the chunk size must be 1 byte to 16M\n"),
    (["encrypt", "-r", "k", "--chunk-size=12x"], "argument --chunk-size: not a size: '12x'\n"),
    (["keygen", "--level", "5"], "argument --level: invalid choice: '5' (choose from 512, 768,"
                                 " 1024)\n"),
    (["keygen", "--level", "x"], "argument --level: invalid int value: 'x'\n"),
    (["pubkey"], "korvix pubkey: error: the following arguments are required: IDENTITY\n"),
    (["pubkey", "a", "b"], "korvix pubkey: error: unrecognized arguments: b\n"),
    (["pubkey", "--json=yes", "a"], "argument --json: ignored explicit argument 'yes'\n"),
])
def test_usage_errors(capsys, argv, fragment):
    with pytest.raises(SystemExit) as exit_:
        cli.main(argv)
    captured = capsys.readouterr()
    assert exit_.value.code == 2 and captured.out == "" and captured.err.endswith(fragment)
    assert captured.err.startswith("usage: korvix")


@pytest.mark.parametrize("argv", [
    ["encrypt", "-qr", "KEY", "--chunk=1k", "--", "-input"],
    ["encrypt", "--recipient=KEY", "-q", "--chunk-size", "1k", "--", "-input"],
    ["encrypt", "-rKEY", "--quiet", "--chunk-size", "1024", "--", "-input"],
])
def test_argument_spellings(argv):
    """What argparse accepts: joined short options, --opt=value, unique prefixes, --."""
    args = cli.build_parser().parse_args(argv)
    assert (args.recipient, args.quiet, args.chunk_size, args.input) == (["KEY"], True, 1024,
                                                                          "-input")
    assert args.output is None and args.force is False and args.run is encrypt.run


@pytest.mark.parametrize("second,status", [("same words", 0), ("other words", 1)])
def test_keygen_asks_for_the_passphrase_twice_on_the_terminal(tmp_path, second, status):
    path = tmp_path / "id.txt"
    code, seen = run_with_terminal("keygen", "--level", "512", "--passphrase", "--cost", "16",
                                   "-o", path, answers=["same words", second])
    assert code == status and seen.count(b"passphrase: ") == 2
    if status:
        assert b"the passphrases differ" in seen and not path.exists()
    else:
        assert keys.read_identity(path, "same words").level == SecurityLevel.ML_KEM_512


def test_decrypt_asks_on_the_terminal_while_stdin_carries_the_data(tmp_path):
    path = tmp_path / "id.txt"
    identity = keys.generate_identity(SecurityLevel.ML_KEM_512)
    keys.write_identity(path, identity, "open sesame", cost=FAST)
    data = os.urandom(3 * CS)
    (tmp_path / "in.kvx").write_bytes(files.encrypt_bytes(data, identity.public_key))
    code, seen = run_with_terminal("decrypt", "-i", path, answers=["open sesame"],
                                   stdin=tmp_path / "in.kvx", stdout=tmp_path / "out")
    assert code == 0 and seen.startswith(f"Passphrase for {path}: ".encode())
    assert b"open sesame" not in seen  # not echoed
    assert (tmp_path / "out").read_bytes() == data


# --- passphrases: sources, rules, costs, and the identity files they open ---------------------

@pytest.mark.parametrize("value, opens_with", [
    (b"\xff\xfe latin-1 words", b"\xff\xfe latin-1 words"),  # not UTF-8: used as it is
    ("cafe\u0301 au lait".encode(), "caf\u00e9 au lait"),  # UTF-8: text, compared in NFC
], ids=["not UTF-8", "UTF-8 NFD"])
def test_environment_passphrase_is_read_as_bytes(capsys, monkeypatch, tmp_path, fast_default,
                                                 value, opens_with):
    monkeypatch.setitem(os.environb, _passphrase.PASSPHRASE_ENV.encode(), value)
    main_ok("keygen", "--passphrase", "-o", tmp_path / "id.txt")
    public = capsys.readouterr().out
    assert keys.read_identity(tmp_path / "id.txt", opens_with).level == SecurityLevel.ML_KEM_768
    main_ok("pubkey", tmp_path / "id.txt")
    assert capsys.readouterr().out == public


def test_passphrases_from_a_file_and_a_descriptor(capsys, tmp_path, fast_default):
    path, secret = tmp_path / "id.txt", tmp_path / "pass"
    secret.write_bytes(b"from a file\nignored second line\n")
    main_ok("keygen", "--passphrase-file", secret, "-o", path)  # implies --passphrase
    public = capsys.readouterr().out

    def pipe(data):
        read, write = os.pipe()
        os.write(write, data)
        os.close(write)
        return read

    fd = pipe(b"from a file\r\n")
    main_ok("pubkey", "--passphrase-fd", fd, path)
    os.close(fd)
    assert capsys.readouterr().out == public
    fd = pipe(b"from a file\nthen from a pipe\n")  # current and new passphrase, one line each
    main_ok("passphrase", "--passphrase-fd", fd, "--new-passphrase-fd", fd, path)
    os.close(fd)
    assert keys.read_identity(path, "then from a pipe").public_key == \
        _recipients.parse_recipient(public)[0]


@pytest.mark.parametrize("option, content, fragment", [
    ("--passphrase-file", None, "cannot read the passphrase from"),
    ("--passphrase-fd", None, "Bad file descriptor"),
    ("--passphrase-file", b"\n", "is empty"),
    ("--passphrase-file", b"x" * 5000, "longer than 4096 bytes"),
])
def test_bad_passphrase_sources_are_one_line(capsys, tmp_path, option, content, fragment):
    source = tmp_path / "pass"
    if content is not None:
        source.write_bytes(content)
    value = source if option == "--passphrase-file" else "987"
    err = main_fails(capsys, "keygen", option, value, "-o", tmp_path / "id.txt")
    assert fragment in err and not (tmp_path / "id.txt").exists()


@pytest.mark.parametrize("passphrase, extra, fragment", [
    ("7 chars", [], "shorter than 8 characters"),
    ("\u00fcn\u00efc\u00f6d\u00e9", [], "shorter than 8 characters"),  # 6 characters, 10 bytes
    ("7 chars", ["--allow-weak-passphrase"], None),
    ("8 chars!", [], None),
    ("", ["--allow-weak-passphrase"], "is empty"),
], ids=["short", "short text of long UTF-8", "short allowed", "eight", "empty"])
def test_new_passphrase_length_rule(capsys, monkeypatch, tmp_path, fast_default, passphrase,
                                    extra, fragment):
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, passphrase)
    args = ["keygen", "--passphrase", *extra, "-o", tmp_path / "id.txt"]
    if fragment is None:
        main_ok(*args)
        assert keys.read_identity(tmp_path / "id.txt", passphrase)
    else:
        assert fragment in main_fails(capsys, *args)
        assert not (tmp_path / "id.txt").exists()


@pytest.mark.parametrize("command, env, named", [
    (["keygen", "--passphrase"], {}, "set KORVIX_PASSPHRASE or give --passphrase-file"),
    (["passphrase"], {"KORVIX_PASSPHRASE": "first words"},
     "set KORVIX_NEW_PASSPHRASE or give --new-passphrase-file"),
])
def test_a_missing_passphrase_names_the_variable_that_supplies_it(tmp_path, command, env, named):
    path = tmp_path / "id.txt"
    keys.write_identity(path, keys.generate_identity(), "first words", cost=FAST)
    args = [*command, "-o", tmp_path / "new.txt"] if command[0] == "keygen" else [*command, path]
    result = run(*args, env=env)
    assert result.returncode == 1 and named.encode() in result.stderr
    assert result.stderr.count(b"\n") == 1


@pytest.mark.parametrize("args, outcome", [
    (["--passphrase", "--cost", "16"], 1 << 16),
    (["--passphrase", "--cost", "15"], "usage"),  # below the earlier default: never
    (["--passphrase", "--cost", "21"], "usage"),  # beyond what a reader accepts
    (["--cost", "17"], "only with --passphrase"),
])
def test_cost_option(capsys, monkeypatch, tmp_path, args, outcome):
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "correct horse")
    path = tmp_path / "id.txt"
    if outcome == "usage":
        with pytest.raises(SystemExit) as exit_:
            cli.main(["keygen", *args, "-o", str(path)])
        assert exit_.value.code == 2 and "16 to 20" in capsys.readouterr().err
    elif isinstance(outcome, str):
        assert outcome in main_fails(capsys, "keygen", *args, "-o", path)
    else:
        main_ok("keygen", *args, "-o", path)
        assert keys.inspect_identity(path.read_bytes()).cost == keys.ScryptCost(outcome, 8, 1)


def test_passphrase_command_rotates_the_file_behind_a_symlink(monkeypatch, tmp_path,
                                                              fast_default):
    target, link = tmp_path / "real.txt", tmp_path / "link.txt"
    raised = keys.ScryptCost(n=1 << 11, r=8, p=1)
    identity = keys.generate_identity()
    keys.write_identity(target, identity, "leaked words", cost=raised)
    link.symlink_to(target.name)
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "leaked words")
    monkeypatch.setenv(_passphrase.NEW_PASSPHRASE_ENV, "fresh words")
    main_ok("passphrase", link)
    assert link.is_symlink() and keys.read_identity(target, "fresh words") == identity
    assert keys.inspect_identity(target.read_bytes()).cost == raised  # stronger than the default
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.txt", "real.txt"]


@pytest.mark.parametrize("mode, owner, warning", [
    (0o600, None, None),
    (0o640, None, "{path} is open to group or others (mode 0640); chmod 600 {path}"),
    (0o604, None, "{path} is open to group or others (mode 0604); chmod 600 {path}"),
    (0o600, 4321, "{path} belongs to another user (uid 4321)"),
])
def test_identity_files_open_to_others_are_warned_about(capsys, tmp_path, ids, mode, owner,
                                                        warning):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("only root can give a file to another user")
    path = tmp_path / "id.txt"
    path.write_bytes(ids[512][0].read_bytes())
    path.chmod(mode)
    if owner is not None:
        os.chown(path, owner, -1)
    capsys.readouterr()
    main_ok("pubkey", path)
    err = capsys.readouterr().err
    assert err == ("" if warning is None else f"korvix: warning: {warning.format(path=path)}\n")


def test_v1_blobs_are_warned_about_and_the_empty_password_refused(capsys, monkeypatch, tmp_path,
                                                                   fast_default):
    kp = korvix.generate_keypair()
    path = tmp_path / "old.pem"
    path.write_text(kp.export_secret_key_pem(b""))
    path.chmod(0o600)
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "")
    capsys.readouterr()
    assert cli.main(["pubkey", str(path)]) == 1
    warning, error = capsys.readouterr().err.splitlines()
    assert "v1 wrapped key, whose password has no work factor" in warning
    assert error == (f"korvix: error: {path}: the empty password does not protect a v1 wrapped"
                     f" key; make it an identity file with 'korvix passphrase {path}'")
    monkeypatch.setenv(_passphrase.NEW_PASSPHRASE_ENV, "a real passphrase")
    main_ok("passphrase", path)  # what the message advises
    assert keys.read_identity(path, "a real passphrase").secret_key == kp.secret_key


@pytest.mark.parametrize("flag, env, required", [
    (True, None, True), (False, "1", True), (False, "0", False), (False, None, False),
])
def test_require_passphrase_refuses_unprotected_identities(capsys, monkeypatch, tmp_path, ids,
                                                           flag, env, required):
    if env is not None:
        monkeypatch.setenv(_passphrase.REQUIRE_PASSPHRASE_ENV, env)
    protected = tmp_path / "protected.txt"
    keys.write_identity(protected, ids[768][2], "correct horse", cost=FAST)
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "correct horse")
    option = ["--require-passphrase"] if flag else []
    main_ok("pubkey", *option, protected)
    if required:
        err = main_fails(capsys, "pubkey", *option, ids[768][0])
        assert "not protected by a passphrase" in err
    else:
        main_ok("pubkey", *option, ids[768][0])


# --- export and import: PKCS#8 and SPKI for other software ----------------------------------

PKCS8 = (ser.PrivateFormat.PKCS8, ser.NoEncryption())


def agree(peer_public, identity):
    """A secret the peer's public key encapsulates is the one our secret key decapsulates."""
    secret, capsule = peer_public.encapsulate()
    assert korvix.decapsulate(capsule, identity.secret_key, identity.level) == secret


@pytest.mark.parametrize("level", [768, 1024])
def test_keygen_export_import_round_trip_with_cryptography(capsys, tmp_path, level):
    main_ok("keygen", "--level", level, "-o", tmp_path / "id.txt")
    ours = keys.read_identity(tmp_path / "id.txt")
    main_ok("export", "-o", tmp_path / "key.pem", tmp_path / "id.txt")
    assert file_mode(tmp_path / "key.pem") == 0o600
    peer = ser.load_pem_private_key((tmp_path / "key.pem").read_bytes(), None)
    assert isinstance(peer, PEER[level]) and peer.private_bytes_raw() == ours.seed
    capsys.readouterr()
    main_ok("export", "--format", "spki", tmp_path / "id.txt")
    agree(ser.load_pem_public_key(capsys.readouterr().out.encode()), ours)

    # and back: the seed-form PKCS#8 that cryptography writes, PEM and DER
    theirs = PEER[level].generate()
    for name, encoding in (("their.pem", ser.Encoding.PEM), ("their.der", ser.Encoding.DER)):
        (tmp_path / name).write_bytes(theirs.private_bytes(encoding, *PKCS8))
        capsys.readouterr()
        main_ok("import", "-o", tmp_path / f"{name}.txt", tmp_path / name)
        imported = keys.read_identity(tmp_path / f"{name}.txt")
        assert file_mode(tmp_path / f"{name}.txt") == 0o600
        assert imported.seed == theirs.private_bytes_raw()
        assert _recipients.parse_recipient(capsys.readouterr().out)[0] == imported.public_key
        agree(theirs.public_key(), imported)


def test_expanded_form_round_trip_through_a_pipe(tmp_path, ids):
    identity_path, _, identity = ids[512]
    exported = run("export", "--format", "pkcs8-expanded", "-o", "-", identity_path)
    assert exported.returncode == 0
    assert exported.stdout.decode() == keys.identity_to_pkcs8_pem(identity, "expanded")
    imported = run("import", "-o", tmp_path / "id.txt", "-", input=exported.stdout)
    assert imported.returncode == 0
    seedless = keys.read_identity(tmp_path / "id.txt")
    assert seedless.seed is None and seedless.secret_key == identity.secret_key
    refused = run("export", "-o", tmp_path / "key.pem", tmp_path / "id.txt")
    assert refused.returncode == 1 and b"use --format pkcs8-expanded" in refused.stderr
    assert not (tmp_path / "key.pem").exists()


def test_import_with_a_passphrase_and_export_asks_for_it(capsys, monkeypatch, tmp_path,
                                                         fast_default):
    theirs = mlkem.MLKEM768PrivateKey.generate()
    (tmp_path / "key.pem").write_bytes(theirs.private_bytes(ser.Encoding.PEM, *PKCS8))
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "correct horse")
    main_ok("import", "--passphrase", "-o", tmp_path / "id.txt", tmp_path / "key.pem")
    text = (tmp_path / "id.txt").read_bytes()
    assert keys.identity_is_protected(text)
    assert keys.load_identity(text, "correct horse").seed == theirs.private_bytes_raw()

    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "wrong")
    assert "wrong passphrase" in main_fails(capsys, "export", "-o", tmp_path / "out.pem",
                                            tmp_path / "id.txt")
    assert not (tmp_path / "out.pem").exists()
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "correct horse")
    main_ok("export", "-o", tmp_path / "out.pem", tmp_path / "id.txt")
    assert (tmp_path / "out.pem").read_bytes() == (tmp_path / "key.pem").read_bytes()


def malformed_keys(ids):
    pem = keys.identity_to_pkcs8_pem(ids[768][2])
    lines = pem.splitlines(keepends=True)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    return {
        "cut": ("".join(lines[:2] + lines[-1:]), "not an ML-KEM PKCS#8 private key"),
        "trailing DER byte": (keys.identity_to_pkcs8_der(ids[768][2]) + b"\0", "trailing"),
        "public key": (keys.public_key_to_spki_pem(ids[768][2].public_key), "BEGIN PRIVATE KEY"),
        "identity file": (ids[768][0].read_text(), "BEGIN PRIVATE KEY"),
        "EC key": (ec_key.private_bytes(ser.Encoding.PEM, *PKCS8), "algorithm identifier"),
        "encrypted": (mlkem.MLKEM768PrivateKey.generate().private_bytes(
            ser.Encoding.PEM, ser.PrivateFormat.PKCS8, ser.BestAvailableEncryption(b"pw")),
            "encrypted PKCS#8 key; decrypt it first"),
        "empty": (b"", "not an ML-KEM PKCS#8 private key"),
        "too large": (pem + " " * _keyfiles.MAX_KEY_FILE, "too large for a key"),
    }


@pytest.mark.parametrize("case", ["cut", "trailing DER byte", "public key", "identity file",
                                  "EC key", "encrypted", "empty", "too large"])
def test_import_refuses_what_is_not_an_ml_kem_pkcs8_key(capsys, tmp_path, ids, case):
    content, fragment = malformed_keys(ids)[case]
    (tmp_path / "key").write_bytes(content.encode() if isinstance(content, str) else content)
    err = main_fails(capsys, "import", "-o", tmp_path / "id.txt", tmp_path / "key")
    assert fragment in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["key"]


@pytest.mark.parametrize("command", ["export", "import"])
def test_export_and_import_never_overwrite(tmp_path, ids, command):
    identity_path, _, identity = ids[768]
    source = tmp_path / "key.pem"
    source.write_text(keys.identity_to_pkcs8_pem(identity))
    target = tmp_path / "existing"
    target.write_bytes(b"keep me")
    args = ([identity_path] if command == "export" else [source, "--passphrase"])
    # refused before a passphrase is asked for (there is no terminal to ask on here)
    result = run(command, "-o", target, *args)
    assert result.returncode == 1
    assert result.stderr == f"korvix: error: {target} already exists; {command} never overwrites" \
                           " a file\n".encode()
    assert target.read_bytes() == b"keep me"


@pytest.mark.parametrize("form,printed", [("pkcs8", False), ("pkcs8-expanded", False),
                                          ("spki", True)])
def test_export_prints_only_a_public_key_on_a_terminal(ids, form, printed):
    status, seen = run_on_pty("export", "--format", form, ids[768][0], stdin=subprocess.DEVNULL,
                              stdout=None, pty_for=("stdout", "stderr"))
    if printed:
        assert status == 0 and b"-----BEGIN PUBLIC KEY-----" in seen
    else:
        assert status == 1 and b"refusing to print a secret key" in seen
        assert b"PRIVATE KEY" not in seen


# --- where -o writes --------------------------------------------------------------------------

def make_target(tmp_path, kind):
    """An -o target of the given kind; returns (path given to -o, path that must get the data,
    check after a successful run)."""
    out = tmp_path / "out"
    if kind == "new file":
        return out, out, lambda: stat.S_IMODE(out.stat().st_mode) == 0o600
    if kind == "existing file":
        out.write_bytes(b"old")
        return out, out, lambda: True
    if kind in ("symlink", "dangling symlink"):
        (tmp_path / "real").mkdir()
        target = tmp_path / "real" / "file"
        if kind == "symlink":
            target.write_bytes(b"old")
        out.symlink_to(target)
        return out, target, lambda: out.is_symlink() and out.resolve() == target
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["new file", "existing file", "symlink", "dangling symlink"])
def test_output_replaces_only_regular_files(tmp_path, ids, kind):
    given, written, check = make_target(tmp_path, kind)
    data = os.urandom(3 * CS)
    (tmp_path / "in.kvx").write_bytes(files.encrypt_bytes(data, ids[768][2]))
    main_ok("decrypt", "-i", ids[768][0], "-o", given, tmp_path / "in.kvx")
    assert written.read_bytes() == data and check()
    leftovers = [p for p in tmp_path.rglob(".korvix-*")]
    assert leftovers == []


def test_output_to_a_fifo_streams_and_leaves_it_a_fifo(tmp_path, ids):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    data = os.urandom(300 << 10)  # more than a pipe holds: the reader must drain as we write
    (tmp_path / "in.kvx").write_bytes(files.encrypt_bytes(data, ids[768][2]))
    proc = subprocess.Popen(korvix_cmd("decrypt", "-i", ids[768][0], "-o", fifo,
                                       tmp_path / "in.kvx"), env=child_env())
    with open(fifo, "rb") as reader:
        got = reader.read()
    assert proc.wait() == 0 and got == data
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


def test_output_to_a_unix_socket_connects_to_it(tmp_path, ids):
    import socket

    data = os.urandom(300 << 10)
    (tmp_path / "in.kvx").write_bytes(files.encrypt_bytes(data, ids[768][2]))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.bind(str(tmp_path / "sock"))
        server.listen(1)
        proc = subprocess.Popen(korvix_cmd("decrypt", "-i", ids[768][0], "-o", tmp_path / "sock",
                                           tmp_path / "in.kvx"), env=child_env())
        connection, _ = server.accept()
        with connection, connection.makefile("rb") as reader:
            got = reader.read()
    assert proc.wait(timeout=60) == 0 and got == data
    assert stat.S_ISSOCK((tmp_path / "sock").lstat().st_mode)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root could replace a device node")
def test_output_to_a_character_device_keeps_the_device(tmp_path, ids):
    node = tmp_path / "null"
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # a /dev/null of our own
    (tmp_path / "in").write_bytes(b"x" * 100)
    main_ok("encrypt", "-r", ids[768][1], "-o", node, tmp_path / "in")
    assert stat.S_ISCHR(node.lstat().st_mode) and sorted(os.listdir(tmp_path)) == ["in", "null"]


@pytest.mark.parametrize("where,fragment", [
    ("read-only folder", "Permission denied"),
    ("folder", "it is a directory"),
    ("missing folder", "No such file or directory"),
])
def test_output_that_cannot_be_written(capsys, tmp_path, ids, where, fragment):
    if where == "read-only folder" and os.geteuid() == 0:
        pytest.skip("root writes into read-only folders")
    folder = tmp_path / "ro"
    folder.mkdir()
    target = {"read-only folder": folder / "out", "folder": folder,
              "missing folder": tmp_path / "nosuch" / "out"}[where]
    (tmp_path / "in").write_bytes(b"x")
    folder.chmod(0o500)
    try:
        err = main_fails(capsys, "encrypt", "-r", ids[768][1], "-o", target, tmp_path / "in")
    finally:
        folder.chmod(0o700)
    assert f"cannot write {target}: " in err and fragment in err
    assert os.listdir(folder) == []


@pytest.mark.parametrize("command,same_as", [("encrypt", "input"), ("encrypt", "recipient"),
                                             ("decrypt", "input"), ("decrypt", "identity")])
def test_output_may_not_be_an_input_unless_forced(capsys, tmp_path, ids, command, same_as):
    identity = tmp_path / "id.txt"
    identity.write_bytes(ids[768][0].read_bytes())
    identity.chmod(0o600)
    recipient = tmp_path / "id.pub"
    recipient.write_bytes(ids[768][1].read_bytes())
    source = tmp_path / "in"
    data = b"plain text" if command == "encrypt" else files.encrypt_bytes(b"plain text",
                                                                          ids[768][2])
    source.write_bytes(data)
    target = {"input": source, "recipient": recipient, "identity": identity}[same_as]
    link = tmp_path / "link"  # the same file under another name still counts
    link.symlink_to(target)
    key_args = ["-r", recipient] if command == "encrypt" else ["-i", identity]
    before = target.read_bytes()
    err = main_fails(capsys, command, *key_args, "-o", link, source)
    assert f"{link} is the same file as the {same_as}" in err and "--force" in err
    assert target.read_bytes() == before
    if same_as == "input":  # --force: read whole, then replaced
        main_ok(command, *key_args, "--force", "-o", source, source)
        result = source.read_bytes()
        if command == "encrypt":
            result = files.decrypt_bytes(result, ids[768][2])
        assert result == b"plain text"


@pytest.mark.parametrize("command", ["encrypt", "decrypt"])
def test_stdout_appending_to_the_input_is_refused(tmp_path, ids, command):
    source = tmp_path / "in"
    source.write_bytes(b"plain" if command == "encrypt" else files.encrypt_bytes(b"plain",
                                                                                ids[768][2]))
    before = source.read_bytes()
    key_args = ["-r", ids[768][1]] if command == "encrypt" else ["-i", ids[768][0]]
    with open(source, "ab") as stdout:  # as `korvix ... in >> in` would
        result = run(command, *key_args, source, stdout=stdout)
    assert result.returncode == 1 and b"stdout is the same file as the input" in result.stderr
    assert source.read_bytes() == before


PART = re.compile(r"\.korvix-[0-9a-f]+\.part")


@pytest.mark.parametrize("signum,temporary", [
    (signal.SIGINT, "anonymous"), (signal.SIGTERM, "anonymous"), (signal.SIGHUP, "anonymous"),
    (signal.SIGKILL, "anonymous"),  # nothing to clean up: the file never had a name
    (signal.SIGINT, "named"), (signal.SIGTERM, "named"), (signal.SIGHUP, "named"),
])
def test_signals_remove_the_partial_output(tmp_path, ids, signum, temporary):
    """The input is a FIFO that we hold open: the command waits for more, and is stopped."""
    fifo = tmp_path / "in"
    os.mkfifo(fifo)
    prelude = "import os; del os.O_TMPFILE; " if temporary == "named" else ""
    # Ctrl-C as at a terminal, even when this run inherited SIGINT ignored (a background job)
    prelude += "import signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
    code = prelude + "import sys; from korvix.cli import main; sys.exit(main())"
    proc = subprocess.Popen([sys.executable, "-c", code, "encrypt", "-r", ids[768][1], "-o",
                             tmp_path / "out", fifo], env=child_env(), stderr=subprocess.PIPE)
    with open(fifo, "wb") as writer:
        writer.write(os.urandom(1 << 20))
        writer.flush()
        for _ in range(500):  # until the first frames are on their way
            named = [p for p in os.listdir(tmp_path) if PART.fullmatch(p)]
            if temporary == "anonymous" or named:
                break
            proc.poll()
            os.sched_yield()
        if temporary == "named":
            assert named
        proc.send_signal(signum)
        status = proc.wait(timeout=60)
    with proc.stderr:
        expected = -signum if signum == signal.SIGKILL else 128 + signum
        assert status == expected and proc.stderr.read() == b""
    assert sorted(os.listdir(tmp_path)) == ["in"]


# --- terminals, progress, version -------------------------------------------------------------

def test_cost_help_names_the_default_cost():
    """The parser states the default without importing korvix.keys; the two must agree."""
    assert 1 << _options.DEFAULT_COST_LOG2 == keys.DEFAULT_COST.n


# Each costs a run milliseconds of imports (dataclasses brings inspect, ast and dis; base64
# brings re). The child runs with -S: a site's .pth files may import some of them first.
SLOW_IMPORTS = {"argparse", "base64", "dataclasses", "inspect", "random", "re", "secrets",
                "tempfile", "typing"}
STARTUP_CHILD = """
import sys
before = set(sys.modules)
from korvix.cli import main
ident, pub, plain, folder = sys.argv[1:]
for argv in (["pubkey", ident], ["keygen", "-o", folder + "/new.txt"], ["--help"],
             ["encrypt", "-r", pub, "-o", folder + "/f.kvx", plain],
             ["decrypt", "-i", ident, "-o", folder + "/f.out", folder + "/f.kvx"]):
    try:
        assert main(argv) == 0, argv
    except SystemExit as exit_:
        assert exit_.code == 0, argv
print(" ".join(sorted(set(sys.modules) - before)))
"""


def test_commands_import_nothing_slow(tmp_path, ids):
    """Start-up: the commands most run import none of SLOW_IMPORTS."""
    path, pub, _ = ids[768]
    (tmp_path / "plain").write_bytes(b"x" * 1000)
    out = subprocess.run([sys.executable, "-S", "-c", STARTUP_CHILD, path, pub, tmp_path / "plain",
                          tmp_path], env=child_env(), capture_output=True, text=True, check=True)
    assert (tmp_path / "f.out").read_bytes() == b"x" * 1000
    assert set(out.stdout.splitlines()[-1].split()) & SLOW_IMPORTS == set()


def test_version(capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(["--version"])
    assert exit_.value.code == 0 and capsys.readouterr().out == f"korvix {korvix.__version__}\n"


def test_one_ctrl_d_ends_terminal_input(tmp_path, ids):
    with open(tmp_path / "out.kvx", "wb") as out:
        status, _ = run_on_pty("encrypt", "-r", ids[768][1], stdin=None, stdout=out,
                               pty_for=("stdin", "stderr"), typed=b"first line\nsecond\n\x04")
    assert status == 0
    assert files.decrypt_bytes((tmp_path / "out.kvx").read_bytes(), ids[768][2]) == \
        b"first line\nsecond\n"


@pytest.mark.parametrize("width,expected", [
    (100, "encrypting 50% [####################....................] 2.0 GiB/4.0 GiB 256.0 MiB/s"
          " ETA 0:08"),
    (79, "encrypting 50% [############.............] 2.0 GiB/4.0 GiB 256.0 MiB/s ETA 0:08"),
    (50, "encrypting 50% [######......] 256.0 MiB/s ETA 0:08"),
    (39, "encrypting 50% 256.0 MiB/s ETA 0:08"),
    (30, "50% 256.0 MiB/s ETA 0:08"),
    (20, "50% 256.0 MiB/s"),
    (2, "50"),
])
def test_progress_line_fits_its_width(width, expected):
    """As the width shrinks the bar goes first, then the amounts, label, time left, rate."""
    assert _progress.progress_line("encrypting", 2 << 30, 4 << 30, 8.0, width) == expected
