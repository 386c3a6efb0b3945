"""The korvix command's guards around the files it reads and writes: key files read whole,
inputs that can be read only once (pipes, FIFOs), outputs that must not replace a passphrase,
a secret key or a folder, identities of both formats, and refusals in one line."""

import os

import pytest

from korvix import _age_cli, age, cli, files, keys
from test_cli import main_fails, main_ok  # the command's in-process runners


@pytest.fixture(autouse=True)
def quick(monkeypatch):
    monkeypatch.delenv(cli.PASSPHRASE_ENV, raising=False)
    monkeypatch.delenv(cli.REQUIRE_PASSPHRASE_ENV, raising=False)
    monkeypatch.setattr(_age_cli, "SCRYPT_WORK_FACTOR", 4)  # quick; the format is the same


@pytest.fixture(scope="module")
def keyset(tmp_path_factory):
    """A korvix identity file and its public key file; two age identity files."""
    folder = tmp_path_factory.mktemp("keyset")
    found = {}
    identity = keys.generate_identity()
    keys.write_identity(folder / "korvix.txt", identity)
    (folder / "korvix.pub").write_text(cli.public_key_text(identity.public_key, identity.level))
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
    big.write_text(COMMENTS * (cli.MAX_KEY_FILE // len(COMMENTS) + 1) + keyset["age1"][1] + "\n")
    big.chmod(0o600)
    (tmp_path / "in").write_bytes(b"x")
    argv = {"-R": ["encrypt", "-R", big, tmp_path / "in"],
            "-r": ["encrypt", "-r", big, tmp_path / "in"],
            "-i": ["decrypt", "-i", big, tmp_path / "in"],
            "import": ["import", "-o", tmp_path / "k", big]}[option]
    err = main_fails(capsys, *argv)
    assert f"{big} is larger than 1 MiB" in err
