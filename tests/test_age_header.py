"""korvix.age's header work: what an identity is given to unwrap, what it costs, and how a
failure to unwrap is told."""

import pytest

import korvix
from korvix import _age_crypto, age, cli
from test_cli import main_fails  # the command's in-process runner

STANZAS = 8
FAST_SCRYPT = 4


def record_calls(monkeypatch, owner, name):
    """The arguments of every later call of owner.name, which still does its work."""
    calls = []
    original = getattr(owner, name)

    def recording(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(owner, name, recording)
    return calls


@pytest.mark.parametrize("kind, foreign", [
    (age.X25519Identity, age.HybridIdentity),
    (age.HybridIdentity, age.X25519Identity),
])
def test_identities_try_only_the_stanzas_of_their_type(monkeypatch, kind, foreign):
    """Foreign identities are never handed a stanza, same-type ones each stanza once, and
    no per-identity key work is redone per stanza."""
    target = kind.generate()
    others = [kind.generate().recipient for _ in range(STANZAS - 1)]
    blob = age.encrypt_bytes(b"found", [*others, target.recipient])  # target's stanza last
    identities = [*(foreign.generate() for _ in range(3)), age.ScryptIdentity("pw"),
                  kind.generate(), target]
    unwraps = {cls: record_calls(monkeypatch, cls, "_unwrap")
               for cls in (age.X25519Identity, age.HybridIdentity, age.ScryptIdentity)}
    expansions = record_calls(monkeypatch, _age_crypto, "hybrid_x25519_secret")

    assert age.decrypt_bytes(blob, identities) == b"found"
    assert unwraps[foreign] == [] and unwraps[age.ScryptIdentity] == []
    assert len(unwraps[kind]) == 2 * STANZAS  # the stranger tries all, the target finds its own
    assert expansions == []


@pytest.fixture(scope="module")
def locked():
    return age.encrypt_bytes(b"diary", age.ScryptRecipient("right", work_factor=FAST_SCRYPT))


@pytest.mark.parametrize("identities, refusal, message", [
    (lambda: [age.ScryptIdentity("wrong")], age.IncorrectPassphraseError, "incorrect passphrase"),
    (lambda: [age.X25519Identity.generate(), age.ScryptIdentity("wrong"),
              age.ScryptIdentity("also wrong")], age.IncorrectPassphraseError,
     "incorrect passphrase"),
    (lambda: [age.HybridIdentity.generate()], age.NoIdentityMatchError,
     "encrypted to a passphrase, and none was given"),
])
def test_a_passphrase_file_that_does_not_open_says_why(locked, identities, refusal, message):
    with pytest.raises(age.NoIdentityMatchError, match=message) as caught:
        age.decrypt_bytes(locked, identities())
    assert type(caught.value) is refusal


def test_a_passphrase_is_no_match_for_a_key_file():
    blob = age.encrypt_bytes(b"x", age.X25519Identity.generate().recipient)
    with pytest.raises(age.NoIdentityMatchError, match="other recipients") as caught:
        age.decrypt_bytes(blob, age.ScryptIdentity("pw"))
    assert type(caught.value) is age.NoIdentityMatchError


@pytest.mark.parametrize("make", [
    lambda: age.ScryptIdentity(""),
    lambda: age.ScryptIdentity(b""),
    lambda: age.ScryptRecipient(""),
    lambda: age.ScryptIdentity("pw", max_work_factor=0),
    lambda: age.encrypt_bytes(b"x", []),
])
def test_unusable_arguments_raise_the_package_error(make):
    with pytest.raises(age.ParameterError) as caught:
        make()
    assert isinstance(caught.value, (korvix.InvalidParameterError, ValueError))


@pytest.mark.parametrize("passphrase, message", [
    ("", "the passphrase is empty"),
    ("wrong", "incorrect passphrase"),
])
def test_command_line_passphrase_refusals_are_one_line(capsys, monkeypatch, tmp_path, locked,
                                                       passphrase, message):
    (tmp_path / "diary.age").write_bytes(locked)
    monkeypatch.setenv(cli.PASSPHRASE_ENV, passphrase)
    assert message in main_fails(capsys, "decrypt", tmp_path / "diary.age")
