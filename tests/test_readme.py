"""Every code block of the README works as written.

Python blocks (``python``) run and interactive ones (``pycon``) are checked
as doctests, all in one fresh interpreter with the host platform off, the way
a newcomer pastes them.  Shell blocks (``sh``) are not run (they install and
build for minutes) but must be pasteable: valid shell, no placeholder syntax,
and every script or file they name present in the repository."""

import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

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


def shell_commands():
    """(block number, command line) of every shell block, comments dropped."""
    for index, body in enumerate(blocks("sh")):
        for line in body.splitlines():
            command = line.split(" #")[0].strip()
            if command and not command.startswith("#"):
                yield index, command


def programs(words):
    """The words a shell runs as programs: the first of each command in a
    list joined by && || ; |, after any VAR=value assignments."""
    start = True
    for word in words:
        if word in ("&&", "||", ";", "|"):
            start = True
        elif start and not re.fullmatch(r"\w+=.*", word):
            start = False
            yield word


@pytest.mark.parametrize("index, command", list(shell_commands()))
def test_shell_commands_are_pasteable(index, command):
    assert subprocess.run(["bash", "-n", "-c", command]).returncode == 0, command
    words = shlex.split(command)
    # Usage-synopsis syntax is not a command: "[--quick]", "<path>", "...".
    assert not [w for w in words if re.fullmatch(r"\[.*\]|<.*>|\.\.\.", w)], command
    scripts = []
    for word in words:
        value = word.split("=", 1)[-1]
        if re.fullmatch(r"[\w.-]+/[\w./-]+\.(sh|py)", value):
            assert (ROOT / value).is_file(), f"{value} is not in the repository"
            scripts.append(ROOT / value)
    # An option given to one of the repository's scripts is one it knows.
    for script in scripts[-1:]:
        for option in words[words.index(str(script.relative_to(ROOT))) + 1:]:
            if option in ("&&", "||", ";", "|"):
                break
            if option.startswith("--"):
                assert f'"{option}"' in script.read_text() or f"{option})" in script.read_text(), option
    for program in programs(words):
        if "/" in program:
            assert os.access(ROOT / program, os.X_OK), f"{program} is not executable"
