"""Every code block of the README works as written.

Python blocks (``python``) run and interactive ones (``pycon``) are checked
as doctests, all in one fresh interpreter with the host platform off, the way
a newcomer pastes them."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path


ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)


def blocks(language):
    return [body for lang, body in FENCE.findall(README.read_text()) if lang == language]


def test_every_block_has_a_known_language():
    assert {lang for lang, _ in FENCE.findall(README.read_text())} <= {"python", "pycon", "sh"}
    assert blocks("pycon"), "the opening example is an interactive session"


# Runs in the fresh interpreter: each block in its own namespace, in README
# order; a pycon block's printed output must match (with "..." as ellipsis).
_RUNNER = """
import doctest, json, sys
failures = []
for index, (language, source) in enumerate(json.load(sys.stdin)):
    if language == "python":
        try:
            exec(compile(source, f"README block {index}", "exec"), {"__name__": "__readme__"})
        except BaseException as error:
            failures.append(f"block {index}: {type(error).__name__}: {error}")
    else:
        test = doctest.DocTestParser().get_doctest(source, {}, f"README block {index}", "README.md", 0)
        out = []
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test, out=out.append)
        if runner.failures:
            failures.append("".join(out))
print(json.dumps(failures))
"""


def test_python_blocks_run_and_print_what_they_say():
    code = [(lang, body) for lang, body in FENCE.findall(README.read_text()) if lang in ("python", "pycon")]
    env = dict(os.environ)
    # The interpreter must find korvex and zek_host as this one does (an
    # install, or PYTHONPATH=build/<name>/stage), and nothing of the test set-up.
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and Path(p).resolve() != ROOT / "tests")
    done = subprocess.run([sys.executable, "-c", _RUNNER], input=json.dumps(code), capture_output=True, text=True,
                          env=env, cwd=ROOT, timeout=120)
    assert done.returncode == 0, done.stderr
    failures = json.loads(done.stdout.splitlines()[-1])
    assert failures == [], "\n".join(failures)
