"""The fuzz targets (fuzz/targets) replay their committed seed corpora (fuzz/corpus/<target>/).

Each target checks its own invariants (round trips, agreement with an independent model,
agreement between AES-GCM backends); a failed check raises AssertionError naming it.
"""

from pathlib import Path

import pytest

import _korvix_testing as t

CORPUS = Path(__file__).resolve().parents[2] / "fuzz" / "corpus"
TARGETS = t.fuzz_targets()


def _seeds(target: str) -> list[Path]:
    return sorted(p for p in (CORPUS / target).iterdir() if p.is_file())


def test_every_target_has_a_corpus_and_every_corpus_a_target():
    dirs = {p.name for p in CORPUS.iterdir() if p.is_dir()}
    assert dirs == set(TARGETS)
    assert all(_seeds(name) for name in TARGETS)


@pytest.mark.parametrize("target", sorted(TARGETS))
def test_seed_corpus_replays_cleanly(target):
    for seed in _seeds(target):
        data = seed.read_bytes()
        # libFuzzer truncates longer inputs to -max_len, which would lose the seed's tail.
        assert len(data) <= TARGETS[target], seed.name
        try:
            t.fuzz_run(target, data)
        except AssertionError as e:
            pytest.fail(f"{seed.relative_to(CORPUS)}: {e}")


@pytest.mark.parametrize("target", sorted(TARGETS))
@pytest.mark.parametrize("data", [b"", b"\x00", b"\xff" * 64, bytes(range(256))])
def test_degenerate_inputs(target, data):
    t.fuzz_run(target, data)

