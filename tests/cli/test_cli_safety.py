"""The korvix command's guards around the files it reads and writes: key files read whole,
inputs that can be read only once (pipes, FIFOs), outputs that must not replace a passphrase,
a secret key or a folder, identities of both formats, and refusals in one line."""

import os
import threading

import pytest

from helpers import main_fails, main_ok, run  # in-process runners, and one in a subprocess
from korvix import age, files, keys
from korvix.cli import _age_keys, _keyfiles, _passphrase, _recipients


@pytest.fixture(autouse=True)
def quick(monkeypatch):
    monkeypatch.delenv(_passphrase.PASSPHRASE_ENV, raising=False)
    monkeypatch.delenv(_passphrase.REQUIRE_PASSPHRASE_ENV, raising=False)
    monkeypatch.setattr(_age_keys, "SCRYPT_WORK_FACTOR", 4)  # quick; the format is the same


@pytest.fixture(scope="module")
def keyset(tmp_path_factory):
    """A korvix identity file and its public key file; two age identity files."""
    folder = tmp_path_factory.mktemp("keyset")
    found = {}
    identity = keys.generate_identity()
    keys.write_identity(folder / "korvix.txt", identity)
    (folder / "korvix.pub").write_text(_recipients.public_key_text(identity.public_key, identity.level))
    found["korvix"] = (folder / "korvix.txt", folder / "korvix.pub", identity)
    for name in ("age1", "age2"):
        age_identity = age.HybridIdentity.generate()
        path = folder / f"{name}.txt"
        path.write_text(f"# public key: {age_identity.recipient}\n{age_identity.to_string()}\n")
        path.chmod(0o600)
        found[name] = (path, str(age_identity.recipient), age_identity)
    return found


# --- key files are read whole -----------------------------------------------------------------

COMMENTS = "# " + "x" * 78 + "\n"


def test_keys_after_long_comments_are_not_dropped(tmp_path, keyset):
    """70 KB of comments before the second recipient, the public key and the identity."""
    padding = COMMENTS * 900
    (tmp_path / "team.txt").write_text(f"{keyset['age1'][1]}\n{padding}{keyset['age2'][1]}\n")
    (tmp_path / "in").write_bytes(b"for both")
    main_ok("encrypt", "-R", tmp_path / "team.txt", "-o", tmp_path / "in.age", tmp_path / "in")
    (tmp_path / "id2.txt").write_text(padding + keyset["age2"][0].read_text())
    (tmp_path / "id2.txt").chmod(0o600)
    main_ok("decrypt", "-i", tmp_path / "id2.txt", "-o", tmp_path / "out", tmp_path / "in.age")
    assert (tmp_path / "out").read_bytes() == b"for both"
    (tmp_path / "key.pub").write_text(padding + keyset["korvix"][1].read_text())
    main_ok("encrypt", "-r", tmp_path / "key.pub", "-o", tmp_path / "in.kvx", tmp_path / "in")
    assert files.decrypt_bytes((tmp_path / "in.kvx").read_bytes(), keyset["korvix"][2]) == \
        b"for both"


@pytest.mark.parametrize("option", ["-R", "-r", "-i", "import"])
def test_key_files_beyond_the_cap_are_refused_naming_the_file(capsys, tmp_path, keyset, option):
    big = tmp_path / "big.txt"
    big.write_text(COMMENTS * (_keyfiles.MAX_KEY_FILE // len(COMMENTS) + 1) + keyset["age1"][1] + "\n")
    big.chmod(0o600)
    (tmp_path / "in").write_bytes(b"x")
    argv = {"-R": ["encrypt", "-R", big, tmp_path / "in"],
            "-r": ["encrypt", "-r", big, tmp_path / "in"],
            "-i": ["decrypt", "-i", big, tmp_path / "in"],
            "import": ["import", "-o", tmp_path / "k", big]}[option]
    err = main_fails(capsys, *argv)
    assert f"{big} is larger than 1 MiB" in err


# --- inputs that can be read once --------------------------------------------------------------

@pytest.fixture
def fifo(tmp_path):
    """A FIFO and a writer for it: `feed(data)` writes data in a thread once a reader opens it."""
    path = tmp_path / "fifo"
    os.mkfifo(path)
    threads = []

    def feed(data):
        def write():
            with open(path, "wb") as writer:  # blocks until the command opens the FIFO
                writer.write(data)

        thread = threading.Thread(target=write, daemon=True)
        thread.start()
        threads.append(thread)
        return path

    yield feed
    for thread in threads:  # a command that never opened the FIFO leaves its writer waiting
        if thread.is_alive():
            with open(path, "rb") as reader:
                reader.read()


def sealed(keyset, kind, data):
    if kind == "korvix":
        return files.encrypt_bytes(data, keyset["korvix"][2])
    return age.encrypt_bytes(data, keyset["age1"][2].recipient, armor=kind == "age armoured")


@pytest.mark.parametrize("kind", ["korvix", "age", "age armoured"])
def test_decrypt_reads_a_fifo_once(tmp_path, keyset, fifo, kind):
    data = os.urandom(100_000)
    identity = keyset["korvix" if kind == "korvix" else "age1"][0]
    result = run("decrypt", "-i", identity, fifo(sealed(keyset, kind, data)), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == data


@pytest.mark.parametrize("lead", [65, 70_000])
@pytest.mark.parametrize("through", ["path", "fifo"])
def test_decrypt_finds_armour_behind_whitespace(tmp_path, keyset, fifo, lead, through):
    text = b" \r\n\t" * (lead // 4) + sealed(keyset, "age armoured", b"armoured")
    source = tmp_path / "in.age"
    if through == "path":
        source.write_bytes(text)
    else:
        source = fifo(text)
    result = run("decrypt", "-i", keyset["age1"][0], source, timeout=60)
    assert result.returncode == 0 and result.stdout == b"armoured", result.stderr


@pytest.mark.parametrize("kind", ["korvix", "age"])
def test_identities_from_a_fifo(tmp_path, keyset, fifo, kind):
    """pubkey of an identity given as a pipe, and decrypt -i with one."""
    path = keyset[kind if kind == "korvix" else "age1"][0]
    result = run("pubkey", fifo(path.read_bytes()), timeout=60)
    assert result.returncode == 0, result.stderr
    expected = (keyset["korvix"][1].read_text() if kind == "korvix"
                else keyset["age1"][1] + "\n")
    assert result.stdout.decode() == expected
    (tmp_path / "in").write_bytes(sealed(keyset, kind, b"piped key"))
    result = run("decrypt", "-i", fifo(path.read_bytes()), tmp_path / "in", timeout=60)
    assert result.returncode == 0 and result.stdout == b"piped key", result.stderr


# --- identities of both formats, and what a refusal names ------------------------------------

@pytest.mark.parametrize("kind", ["korvix", "age"])
def test_identities_of_both_formats_each_open_their_own(tmp_path, keyset, kind):
    (tmp_path / "in").write_bytes(sealed(keyset, kind, b"mixed keys"))
    for order in ((keyset["korvix"][0], keyset["age1"][0]),
                  (keyset["age1"][0], keyset["korvix"][0])):
        main_ok("decrypt", "-i", order[0], "-i", order[1], "-o", tmp_path / "out", "--force",
                tmp_path / "in")
        assert (tmp_path / "out").read_bytes() == b"mixed keys"


@pytest.mark.parametrize("kind,fragment", [
    ("korvix", "are age identities: they open age files, not korvix files"),
    ("age", "hold no age identity (AGE-SECRET-KEY-…); korvix identities open korvix files"),
])
def test_identities_none_of_which_fits_are_named(capsys, tmp_path, keyset, kind, fragment):
    (tmp_path / "in").write_bytes(sealed(keyset, kind, b"x"))
    other = tmp_path / "other.txt"
    if kind == "korvix":
        wrong = [keyset["age1"][0], keyset["age2"][0]]
    else:
        keys.write_identity(other, keys.generate_identity())
        wrong = [keyset["korvix"][0], other]
    err = main_fails(capsys, "decrypt", "-i", wrong[0], "-i", wrong[1], tmp_path / "in")
    assert f"{tmp_path / 'in'} is a{'n' if kind == 'age' else ''} {kind} file" in err
    assert f"{wrong[0]} and {wrong[1]}" in err and fragment in err


@pytest.mark.parametrize("identity", ["korvix", "age1"])
def test_a_missing_input_is_named(capsys, tmp_path, keyset, identity):
    err = main_fails(capsys, "decrypt", "-i", keyset[identity][0], tmp_path / "f.age")
    assert err == f"korvix: error: cannot read {tmp_path / 'f.age'}: No such file or directory\n"


def empty_passphrase_cases(tmp_path, keyset):
    """(argv, the file the refusal names); KORVIX_PASSPHRASE is empty."""
    (tmp_path / "in").write_bytes(b"x")
    pw = age.ScryptRecipient("a passphrase", work_factor=4)
    (tmp_path / "pw.age").write_bytes(age.encrypt_bytes(b"x", pw))
    (tmp_path / "id.age").write_bytes(age.encrypt_bytes(keyset["age1"][0].read_bytes(), pw,
                                                        armor=True))
    (tmp_path / "id.age").chmod(0o600)
    (tmp_path / "to-id.age").write_bytes(sealed(keyset, "age", b"x"))
    return {
        "age file": (["decrypt", tmp_path / "pw.age"], tmp_path / "pw.age"),
        "age identity file": (["decrypt", "-i", tmp_path / "id.age", tmp_path / "to-id.age"],
                              tmp_path / "id.age"),
        "age identity file, pubkey": (["pubkey", tmp_path / "id.age"], tmp_path / "id.age"),
    }


@pytest.mark.parametrize("case", ["age file", "age identity file", "age identity file, pubkey"])
@pytest.mark.parametrize("source", ["variable", "file"])
def test_an_empty_passphrase_is_one_line(capsys, monkeypatch, tmp_path, keyset, case, source):
    argv, named = empty_passphrase_cases(tmp_path, keyset)[case]
    if source == "variable":
        monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, "")
    else:
        (tmp_path / "empty").write_bytes(b"\n")
        argv = [argv[0], "--passphrase-file", tmp_path / "empty", *argv[1:]]
    err = main_fails(capsys, *argv)
    assert f"{named}: the passphrase from " in err and err.endswith(" is empty\n")


# --- what -o must not replace -----------------------------------------------------------------

@pytest.mark.parametrize("command", ["encrypt", "decrypt"])
@pytest.mark.parametrize("source", ["file", "descriptor"])
def test_output_may_not_replace_the_passphrase(capsys, tmp_path, command, source):
    pw = tmp_path / "pw"
    pw.write_text("a passphrase\n")
    (tmp_path / "in").write_bytes(b"x")
    if command == "decrypt":
        main_ok("encrypt", "--passphrase-file", pw, "-o", tmp_path / "in.age", tmp_path / "in")
    given = tmp_path / ("in" if command == "encrypt" else "in.age")
    options = ["-p"] if command == "encrypt" else []
    with open(pw, "rb") as f:
        option = ["--passphrase-file", pw] if source == "file" else ["--passphrase-fd", f.fileno()]
        err = main_fails(capsys, command, *options, *option, "-o", pw, given)
    assert f"{pw} is the same file as the passphrase" in err and "--force" in err
    assert pw.read_text() == "a passphrase\n"


@pytest.mark.parametrize("command", ["encrypt", "decrypt", "keygen", "export"])
def test_output_ending_in_a_separator_is_refused(capsys, tmp_path, keyset, command):
    (tmp_path / "in").write_bytes(sealed(keyset, "korvix", b"x") if command == "decrypt"
                                  else b"x")
    argv = {"encrypt": ["encrypt", "-r", keyset["korvix"][1]],
            "decrypt": ["decrypt", "-i", keyset["korvix"][0]],
            "keygen": ["keygen"], "export": ["export"]}[command]
    last = {"encrypt": tmp_path / "in", "decrypt": tmp_path / "in", "keygen": None,
            "export": keyset["korvix"][0]}[command]
    err = main_fails(capsys, *argv, "-o", f"{tmp_path / 'name'}/", *([last] if last else []))
    assert f"cannot write {tmp_path / 'name'}/: it is a directory name" in err
    assert not (tmp_path / "name").exists()


def secret_files(tmp_path, keyset):
    """Files holding a secret key, each with the words the refusal uses."""
    pw = age.ScryptRecipient("a passphrase", work_factor=4)
    age_text = keyset["age1"][0].read_bytes()
    return {
        "korvix identity": (keyset["korvix"][0].read_bytes(), "is a korvix identity file"),
        "age identity": (age_text, "holds an age identity"),
        "PKCS#8": (keys.identity_to_pkcs8_pem(keyset["korvix"][2]).encode(),
                   "holds a private key"),
        "OpenSSH": (b"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE"
                    b" KEY-----\n", "holds a private key"),
        "age identity under a passphrase": (age.encrypt_bytes(age_text, pw, armor=True),
                                            "may be an age identity file encrypted"),
        "the same, binary": (age.encrypt_bytes(age_text, pw), "may be an age identity file"),
    }


@pytest.mark.parametrize("kind", ["korvix identity", "age identity", "PKCS#8", "OpenSSH",
                                  "age identity under a passphrase", "the same, binary"])
def test_output_never_replaces_a_secret_key_unless_forced(capsys, tmp_path, keyset, kind):
    content, words = secret_files(tmp_path, keyset)[kind]
    target = tmp_path / "k1.txt"
    target.write_bytes(content)
    (tmp_path / "in").write_bytes(b"x")
    argv = ["encrypt", "-r", keyset["korvix"][1], "-o", target, tmp_path / "in"]
    err = main_fails(capsys, *argv)
    assert f"{target} {words}" in err and "--force" in err
    assert target.read_bytes() == content
    main_ok(*argv, "--force")
    assert files.decrypt_bytes(target.read_bytes(), keyset["korvix"][2]) == b"x"


# --- recipients that are SSH keys, and what a bad recipient is told ----------------------------

SSH_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9 me@host"


@pytest.mark.parametrize("how", ["-r file", "-R file", "-R file, line 3", "-r text",
                                 "-r text beside age1"])
def test_ssh_keys_as_recipients_are_named(capsys, tmp_path, keyset, how):
    (tmp_path / "in").write_bytes(b"x")
    pub = tmp_path / "id_ed25519.pub"
    pub.write_text(f"# mine\n\n{SSH_KEY}\n" if how.endswith("line 3") else SSH_KEY + "\n")
    argv = {"-r file": ["-r", pub], "-R file": ["-R", pub], "-R file, line 3": ["-R", pub],
            "-r text": ["-r", SSH_KEY], "-r text beside age1": ["-r", keyset["age1"][1],
                                                                "-r", SSH_KEY]}[how]
    err = main_fails(capsys, "encrypt", *argv, tmp_path / "in")
    where = "the recipient" if "text" in how else f"{pub}, line {3 if 'line 3' in how else 1}"
    assert f"{where}: SSH keys (ssh-ed25519, ssh-rsa) are not supported as recipients" in err
    assert "age recipients (age1…, age1pq1…)" in err


@pytest.mark.parametrize("recipient", ["hello", "A" * 1000])
def test_a_bad_recipient_is_told_what_is_accepted(capsys, tmp_path, recipient):
    (tmp_path / "in").write_bytes(b"x")
    err = main_fails(capsys, "encrypt", "-r", recipient, tmp_path / "in")
    assert "recipients are korvix public keys (the text, or a file holding it) and age" \
        " recipients (age1…, age1pq1…)" in err


def test_a_bad_line_in_a_recipients_file_names_the_file(capsys, tmp_path, keyset):
    (tmp_path / "in").write_bytes(b"x")
    (tmp_path / "team.txt").write_text(f"{keyset['age1'][1]}\nage1notakey\n")
    err = main_fails(capsys, "encrypt", "-R", tmp_path / "team.txt", tmp_path / "in")
    assert f"{tmp_path / 'team.txt'}: line 2: " in err
