"""korvix.age and a post-quantum recipient whose X25519 half is of low order: encryption
refuses it with one error instead of writing a file whose key rests on ML-KEM alone."""

import pytest

from helpers import X25519_LOW_ORDER
from korvix import age


@pytest.mark.parametrize("point", [X25519_LOW_ORDER["0"], X25519_LOW_ORDER["order8a+top"]],
                         ids=["0", "order8a+top"])
def test_hybrid_recipient_with_a_low_order_x25519_part_is_refused(point):
    good = age.HybridIdentity.generate().recipient
    bad = age.parse_recipient(str(age.HybridRecipient(good.public_key[:1184] + point)))
    for recipients in (bad, [good, bad]):
        with pytest.raises(age.KeyFormatError, match="MLKEM768-X25519 recipient is not a valid key"):
            age.encrypt_bytes(b"secret", recipients)
