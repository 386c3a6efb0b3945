"""The English documentation: its examples run and the site builds cleanly.

Every ```python block of a page in docs/ runs, the blocks of one page in
order in one namespace (later examples use names from earlier ones), with a
fresh temporary directory as the working directory for files they write. A
page whose examples use optional packages names them in a comment,
``<!-- examples need: pyarrow polars -->``, and is skipped without them.
`mkdocs build --strict` turns every warning (a broken link, an API name
mkdocstrings cannot resolve, a page missing from the navigation) into a
failure.
"""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).parents[2]
DOCS = ROOT / "docs"
FENCE = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
NEEDS = re.compile(r"^<!-- examples need: ([\w. ]+) -->$", re.M)
PAGES = sorted(p for p in DOCS.glob("*.md") if FENCE.search(p.read_text()))


def test_pages_with_examples_are_found():
    assert {p.name for p in PAGES} >= {"getting-started.md", "formats.md", "index.md"}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_examples_run(page, tmp_path, monkeypatch, capsys):
    text = page.read_text()
    for modules in NEEDS.findall(text):
        for module in modules.split():
            pytest.importorskip(module)
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": f"docs_{page.stem}"}
    for n, block in enumerate(FENCE.findall(text), 1):
        code = compile(block, f"{page.name} (example {n})", "exec")
        exec(code, namespace)


SHELL_FENCE = re.compile(r"^```sh\n(.*?)^```", re.S | re.M)


def test_home_page_commands_run(tmp_path):
    """The home page's first steps, as a newcomer types them: each shell block runs as written
    (korvix being this checkout's command), and every file comes back as it went in."""
    from helpers import child_env

    blocks = SHELL_FENCE.findall((DOCS / "index.md").read_text())
    assert any("--age" in block for block in blocks)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "korvix").write_text(f'#!/bin/sh\nexec "{sys.executable}" -m korvix "$@"\n')
    (bin_dir / "korvix").chmod(0o755)
    inputs = {name: os.urandom(3000) for name in ("f", "backup.tar")}
    for name, data in inputs.items():
        (tmp_path / name).write_bytes(data)
    env = child_env(PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    for block in blocks:
        done = subprocess.run(["sh", "-e", "-c", block], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (block, done.stderr)
    for name, data in inputs.items():
        assert (tmp_path / name).read_bytes() == data, name


@pytest.mark.skipif(importlib.util.find_spec("mkdocs") is None,
                    reason="mkdocs is not installed (it is in the 'test' extra)")
def test_site_builds_without_warnings(tmp_path):
    env = dict(os.environ, NO_MKDOCS_2_WARNING="1")
    out = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--clean",
                          "--site-dir", str(tmp_path / "site")],
                         cwd=ROOT, capture_output=True, text=True, timeout=300, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    api = (tmp_path / "site" / "api.html").read_text()  # use_directory_urls: false
    # the reference is rendered from the stub's English docstrings, member by member
    for text in ("Generate a fresh ML-KEM key pair", "Open a stream from its header",
                 "Verify the EOF marker", "The public key as URL-safe Base64",
                 "AES-256-GCM authentication failed"):
        assert text in api, text
    # the submodules' pages, from their docstrings, signatures and dataclass attributes included
    for page, texts in {
        "api-files": ["A readable binary stream of the plaintext", "open_decrypt",
                      "The six bytes every korvix file starts with"],
        "api-keys": ["What an identity file says without its passphrase", "identity_from_pkcs8",
                     "The 64-byte seed d || z the keys derive from"],
        "api-hazmat": ["the 32-byte shared secret of", "hkdf_sha256", "x25519_generate_private_key"],
        "api-parquet": ["A Parquet KMS client whose master keys are age key pairs", "unwrap_key",
                        "The master key id is not in custom_kms_conf"],
    }.items():
        html = (tmp_path / "site" / f"{page}.html").read_text()
        for text in texts:
            assert text in html, (page, text)
