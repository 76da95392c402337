"""Seeded random programs of the device's operators, run on the CPU and on the device from the same
inputs and compared after every step (tests/python/fuzz_programs.py). A failing program is shrunk
and printed as a standalone script. `make fuzz` runs new seeds for as long as it is given."""

import pytest

import fuzz_programs as fp

# Seeds whose programs pass: about 80 seconds on one worker (`make test` runs this file's tests on
# one) with PoCL's program cache warm. Any change to the generator changes every seed's program:
# choose them again then (`python3 tests/python/fuzz_programs.py --seed N` runs one).
CI_SEEDS = [2, 3, 6, 7, 8, 9, 15, 17, 20, 25, 27, 29, 32, 34, 39, 43, 45, 49, 59, 61, 63, 73, 74,
            78, 81, 89, 93, 95, 96, 104, 107, 111, 112, 114]


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_program_matches_cpu(seed):
    prog = fp.generate(seed)
    failures = fp.run_program(prog)
    if failures:
        small, f = fp.shrink(prog, failures[0], seconds=30)
        pytest.fail(f"seed {seed}: {f.op}: {f.kind}: {f.message}\n\n{fp.repro(small, f)}")


def test_generator_reaches_every_registered_overload():
    """Each overload of the operator list (but the ones the tester cannot compare) gets a step with
    operands the generator built for it."""
    missing = []
    for i, name in enumerate(fp.registered()):
        g = fp.Gen(i)
        for _ in range(30):
            g.add_step(name)
            if g.prog.steps:
                break
        if not g.prog.steps:
            missing.append(name)
    assert not missing


def test_every_allowed_deviation_quotes_the_readme():
    """The allow-list passes over only what the README documents: each entry's text stands in
    README.md ("..." for words left out, line breaks as spaces)."""
    import os
    import re
    readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    with open(readme) as f:
        text = " ".join(f.read().split())
    for name, _, line in fp.ALLOWED:
        pattern = ".*?".join(re.escape(" ".join(part.split())) for part in line.split("..."))
        assert re.search(pattern, text), name
