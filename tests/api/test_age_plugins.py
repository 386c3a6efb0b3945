"""age plugins (c2sp.org/age-plugin): korvix.age as the client of age-plugin-kvtest, a plugin
written for these tests (age_plugin_kvtest.py) that wraps file keys into X25519 stanzas, so
that native identities check what it does and the age binary can drive it too."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import korvix
from helpers import main_fails, main_ok  # the command's in-process runners
from korvix import _bech32, age

PLUGIN = pathlib.Path(__file__).with_name("age_plugin_kvtest.py")


@pytest.fixture
def plugin_bin(tmp_path, monkeypatch):
    """age-plugin-kvtest on PATH (first), running this interpreter with this korvix."""
    folder = tmp_path / "bin"
    folder.mkdir()
    script = folder / "age-plugin-kvtest"
    package_root = pathlib.Path(korvix.__file__).parent.parent
    script.write_text(f'#!/bin/sh\nPYTHONPATH="{package_root}${{PYTHONPATH:+:$PYTHONPATH}}"'
                      f' exec "{sys.executable}" "{PLUGIN}" "$@"\n')
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ.get('PATH', '')}")
    monkeypatch.delenv("KVTEST_MODE", raising=False)
    return folder


class Keys:
    def __init__(self):
        self.native = age.X25519Identity.generate()
        self.recipient_text = _bech32.encode("age1kvtest", self.native.recipient.public_key)
        self.identity_text = _bech32.encode("age-plugin-kvtest-", self.native.secret_key).upper()

    def recipient(self, **kw):
        return age.parse_recipient(self.recipient_text, plugins=True, **kw)

    def identity(self, **kw):
        return age.parse_identity(self.identity_text, plugins=True, **kw)


class Answers(age.PluginUI):
    """A user who confirms and types the PIN 1234, remembering what was shown."""

    def __init__(self):
        self.seen = []

    def message(self, plugin, text):
        self.seen.append(("msg", plugin, text))
        return True

    def confirm(self, plugin, text, yes, no):
        self.seen.append(("confirm", text, yes, no))
        return True

    def request_secret(self, plugin, text):
        self.seen.append(("secret", text))
        return "1234"


@pytest.mark.parametrize("mode", ["", "grease", "ask"])
def test_plugin_keys_round_trip_and_match_native_x25519(plugin_bin, monkeypatch, mode):
    monkeypatch.setenv("KVTEST_MODE", mode)
    keys, ui = Keys(), Answers()
    data = os.urandom(70_000)
    blob = age.encrypt_bytes(data, keys.recipient(ui=ui))
    # The plugin's stanza is a plain X25519 one: the native identity of its secret opens it,
    # and the plugin identity opens a file made for the native recipient.
    assert age.decrypt_bytes(blob, keys.native) == data
    assert age.decrypt_bytes(blob, keys.identity(ui=ui)) == data
    assert age.decrypt_bytes(age.encrypt_bytes(data, keys.native.recipient), keys.identity(ui=ui)) == data
    if mode == "ask":
        assert ("msg", "kvtest", "touch the key") in ui.seen
        assert ("confirm", "go on?", "yes", "no") in ui.seen and ("secret", "PIN?") in ui.seen


@pytest.mark.parametrize("mode, operation, message", [
    ("die", "wrap", "ended before finishing (exit status 3); it said: boom"),
    ("die", "unwrap", "ended before finishing (exit status 3); it said: boom"),
    ("hang", "wrap", "did not answer within 1 seconds"),
    ("garbage", "unwrap", "broke the plugin protocol: expected a stanza"),
    ("error", "wrap", "could not wrap the file key: internal: no hardware key found"),
    ("error", "unwrap", "could not unwrap the file key: internal: no hardware key found"),
    # without a PluginUI every request is answered "fail"
    ("ask", "wrap", "could not wrap the file key: internal: the PIN or the confirmation was refused"),
    ("wrong-key", "unwrap", "returned a file key that the header MAC does not confirm"),
    ("twice", "unwrap", "broke the plugin protocol: one file-key, for file 0, was expected"),
])
def test_a_failing_plugin_is_one_clear_error(plugin_bin, monkeypatch, mode, operation, message):
    keys = Keys()
    blob = age.encrypt_bytes(b"data", keys.native.recipient)
    monkeypatch.setenv("KVTEST_MODE", mode)
    timeout = 1 if mode == "hang" else 120  # a slow machine (qemu) may take seconds to start it
    with pytest.raises(age.PluginError, match="^" + re.escape(f"age-plugin-kvtest {message}")):
        if operation == "wrap":
            age.encrypt_bytes(b"data", age.PluginRecipient(keys.recipient_text, timeout=timeout))
        else:
            age.decrypt_bytes(blob, age.PluginIdentity(keys.identity_text, timeout=timeout))


def test_a_failing_plugin_does_not_stop_another_identity(plugin_bin, monkeypatch):
    keys = Keys()
    blob = age.encrypt_bytes(b"data", keys.native.recipient)
    monkeypatch.setenv("KVTEST_MODE", "die")
    assert age.decrypt_bytes(blob, [keys.identity(), keys.native]) == b"data"


def test_plugins_are_found_only_in_absolute_path_folders(plugin_bin, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", "bin")  # the plugin is in ./bin: a relative entry is not searched
    with pytest.raises(age.PluginError, match="age-plugin-kvtest is not installed"):
        age.encrypt_bytes(b"data", Keys().recipient())


@pytest.mark.parametrize("labels, others, refused", [
    ("", [age.X25519Identity], False),
    ("labels", [age.HybridIdentity], False),
    ("labels", [age.X25519Identity], True),
    ("", [age.HybridIdentity], True),
])
def test_plugin_labels_decide_what_may_share_a_file(plugin_bin, monkeypatch, labels, others, refused):
    monkeypatch.setenv("KVTEST_MODE", labels)
    keys = Keys()
    recipients = [keys.recipient()] + [kind.generate().recipient for kind in others]
    if refused:
        with pytest.raises(age.RecipientMixError, match="kvtest plugin's recipients"):
            age.encrypt_bytes(b"data", recipients)
    else:
        assert age.decrypt_bytes(age.encrypt_bytes(b"data", recipients), keys.native) == b"data"


@pytest.mark.parametrize("text, message", [
    ("AGE1KVTEST1QQQQ", "must be lower case"),
    ("age1kvtest1qqqqqqqq", "checksum"),
    ("age1tag1qqqqqqqq", "tagged"),
    ("age-plugin-kvtest-1qqqq", "must be upper case"),
    ("AGE-PLUGIN--1QQQQQQ", "does not start with AGE-PLUGIN-NAME-1"),
    ("AGE-PLUGIN-KV/TEST-1QQQQQQ", "may hold only"),
])
def test_malformed_plugin_keys_are_refused(text, message):
    parse = age.parse_identity if text.upper().startswith("AGE-") else age.parse_recipient
    with pytest.raises(age.KeyFormatError, match=message):
        parse(text, plugins=True)


def test_plugin_keys_are_read_only_when_asked_for():
    keys = Keys()
    for parse, text in ((age.parse_recipient, keys.recipient_text), (age.parse_identity, keys.identity_text),
                        (age.parse_recipient_file, keys.recipient_text), (age.parse_identity_file, keys.identity_text)):
        with pytest.raises(age.KeyFormatError, match="pass plugins=True"):
            parse(text)


def test_the_identity_text_is_never_shown():
    keys = Keys()
    assert keys.identity_text not in repr(keys.identity())
    assert repr(keys.identity()) == "PluginIdentity(plugin='kvtest')"


@pytest.mark.skipif(shutil.which("age") is None, reason="the age binary is not installed")
def test_the_age_binary_and_korvix_drive_the_same_plugin(plugin_bin, tmp_path):
    keys = Keys()
    identity_file = tmp_path / "identity.txt"
    identity_file.write_text(keys.identity_text + "\n")
    data = os.urandom(100_000)
    made_by_age = subprocess.run(["age", "-r", keys.recipient_text], input=data, capture_output=True,
                                 check=True).stdout
    assert age.decrypt_bytes(made_by_age, keys.identity()) == data
    made_by_us = age.encrypt_bytes(data, keys.recipient())
    opened = subprocess.run(["age", "-d", "-i", str(identity_file)], input=made_by_us, capture_output=True,
                            check=True).stdout
    assert opened == data


def test_the_command_line_uses_plugins_and_writes_nothing_when_one_fails(plugin_bin, monkeypatch,
                                                                         tmp_path, capsys):
    keys = Keys()
    identity_file = tmp_path / "identity.txt"
    identity_file.write_text(keys.identity_text + "\n")
    identity_file.chmod(0o600)
    plain = tmp_path / "plain"
    plain.write_bytes(os.urandom(5000))
    main_ok("encrypt", "-r", keys.recipient_text, "-o", tmp_path / "sealed.age", plain)
    main_ok("decrypt", "-i", identity_file, "-o", tmp_path / "back", tmp_path / "sealed.age")
    assert (tmp_path / "back").read_bytes() == plain.read_bytes()
    monkeypatch.setenv("KVTEST_MODE", "die")
    err = main_fails(capsys, "encrypt", "-r", keys.recipient_text, "-o", tmp_path / "failed.age", plain)
    assert "age-plugin-kvtest ended before finishing (exit status 3); it said: boom" in err
    assert not (tmp_path / "failed.age").exists()
    err = main_fails(capsys, "pubkey", identity_file)
    assert "comes from the plugin" in err
