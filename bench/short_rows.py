"""Element-wise work over rows whose length leaves a leftover after the vectors (a row of 257
floats: 64 vectors and one element), and over flat tensors of such lengths, on the nyx device
against torch on the CPU, in one run: a broadcast row or column added to a matrix, and unary
operators over a flat tensor. Rows of whole vectors (260) are there to compare with. Each figure
is the time of CALLS calls in a row (one call lasts about as long as the device takes to wake).

    MIRA_DEVICE_TYPE=all PYTHONPATH=build/python python3 bench/short_rows.py [--repeats N]

With --baseline DIR (the python folder of another build), every case is timed on that build and
on this one in turn, each in its own process, alternating --turns times, and a column for each is
printed beside torch CPU's. Each figure is the fastest of its runs: on a machine shared with other
work, the least disturbed one. Both sides get BENCH_THREADS threads (4 by default).
"""

from alternate import compare_cases

# (rows, columns) of x + r, r one row [1, columns] or one column [rows, 1].
ADD_SHAPES = [(256, 257), (256, 260), (1024, 257), (256, 513), (256, 1025), (256, 129), (100, 77)]
FLAT_LENGTHS = [1000003, 100001]
CALLS = 20


def cases():
    for shape in ADD_SHAPES:
        yield "x + row", shape
        yield "x + column", shape
    for n in FLAT_LENGTHS:
        yield "exp", (n,)
        yield "relu", (n,)


def make_case(torch, op, shape, device):
    """CALLS calls of the case's operator."""
    call = make_call(torch, op, shape, device)
    return lambda: [call() for _ in range(CALLS)]


def make_call(torch, op, shape, device):
    g = torch.Generator().manual_seed(0)
    x = torch.randn(shape, generator=g).to(device)
    if op == "exp":
        return lambda: torch.exp(x)
    if op == "relu":
        return lambda: torch.relu(x)
    rows, columns = shape
    r = torch.randn((1, columns) if op == "x + row" else (rows, 1), generator=g).to(device)
    return lambda: x + r


def main():
    all_cases = list(cases())
    names = [f"{op} {'x'.join(map(str, shape))} x{CALLS}" for op, shape in all_cases]
    compare_cases(__file__, all_cases, make_case, names, 24, repeats=10, turns=3)


if __name__ == "__main__":
    main()
