"""korvix.age's header work: how armour in front of it is found, what an identity is given
to unwrap, what it costs, and how a failure to unwrap is told."""

import pytest

import korvix
from helpers import main_fails  # the command's in-process runner
from korvix import _age_crypto, age
from korvix.cli import _passphrase

STANZAS = 8
FAST_SCRYPT = 4
CAP = age.MAX_HEADER_SIZE
BEGIN = b"-----BEGIN AGE ENCRYPTED FILE-----"


@pytest.fixture(scope="module")
def armored():
    identity = age.X25519Identity.generate()
    return identity, age.encrypt_bytes(b"inside", identity.recipient, armor=True)


def whitespace(size):
    return (b" \t\r\n" * (size // 4 + 1))[:size]


@pytest.mark.parametrize("head, at_end, expected", [
    (b"age-encryption.org/v1\n", False, age.Sniff.BINARY),
    (b"age-encryption.org/v2", True, age.Sniff.BINARY),  # the reader names the version
    (b"age-enc", False, age.Sniff.NEED_MORE),
    (b"age-enc", True, age.Sniff.NOT_AGE),
    (b" age-encryption.org/v1\n", False, age.Sniff.NOT_AGE),  # binary starts at once
    (b"", False, age.Sniff.NEED_MORE),
    (b"", True, age.Sniff.NOT_AGE),
    (whitespace(64), False, age.Sniff.NEED_MORE),
    (whitespace(CAP) + b"-----BEG", False, age.Sniff.NEED_MORE),
    (whitespace(CAP) + b"-----BEG", True, age.Sniff.NOT_AGE),
    (whitespace(CAP) + BEGIN, False, age.Sniff.ARMORED),
    (whitespace(CAP + 1), False, age.Sniff.NOT_AGE),
    (whitespace(CAP + 1) + BEGIN, False, age.Sniff.NOT_AGE),
    (b"\n" + BEGIN + b"\r\n", True, age.Sniff.ARMORED),
    (b"-----BEGIN PGP MESSAGE-----", False, age.Sniff.NOT_AGE),
    (b"\x00KORVIX", False, age.Sniff.NOT_AGE),
])
def test_sniff(head, at_end, expected):
    assert age.sniff(head, at_end=at_end) is expected


@pytest.mark.parametrize("lead", [1025, 4097, CAP])
def test_armour_is_found_behind_any_whitespace_within_the_cap(armored, lead):
    identity, text = armored
    assert age.decrypt_bytes(whitespace(lead) + text, identity) == b"inside"


@pytest.mark.parametrize("armor, refusal", [(None, age.HeaderError), (True, age.ArmorError)])
def test_whitespace_beyond_the_cap_is_refused(armored, armor, refusal):
    identity, text = armored
    with pytest.raises(refusal):
        age.decrypt_bytes(whitespace(CAP + 1) + text, identity, armor=armor)


def test_endless_whitespace_is_refused_after_the_cap(armored):
    served = 0

    def endless(size):
        nonlocal served
        served += size
        assert served < 4 * CAP, "read on and on"
        return b" " * size

    class Endless:
        read = staticmethod(endless)

    with pytest.raises(age.ArmorError, match="whitespace"):
        age.open_decrypt(Endless(), armored[0], armor=True)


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
    ("", "is empty"),  # the command names where the empty passphrase came from
    ("wrong", "incorrect passphrase"),
])
def test_command_line_passphrase_refusals_are_one_line(capsys, monkeypatch, tmp_path, locked,
                                                       passphrase, message):
    (tmp_path / "diary.age").write_bytes(locked)
    monkeypatch.setenv(_passphrase.PASSPHRASE_ENV, passphrase)
    assert message in main_fails(capsys, "decrypt", tmp_path / "diary.age")
