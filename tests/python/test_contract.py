"""The framework's contract at every registered operator: the result CPU gives, or the same kind of
exception; never a crash, a hang, a silent success or a lost gradient. Each family is a table
run on both devices; cases that could end the process run in child processes."""

import ast
import re
import subprocess
import sys
import textwrap

import pytest
import torch
import torch.nn.functional as F

from conftest import EACH_IN_A_CHILD, TWO_DEVICES, run_ok
from op_checks import DEV

NYX = torch.ops.nyx


def outcome(fn):
    """("ok", result) or (exception class name, message)."""
    try:
        return "ok", fn()
    except Exception as e:  # noqa: BLE001 - the kind is what is compared
        return type(e).__name__, str(e)


def assert_usable():
    """The process still runs device work correctly after a refused call."""
    torch.testing.assert_close((torch.arange(4.0, device=DEV) * 2).cpu(),
                               torch.tensor([0.0, 2.0, 4.0, 6.0]))


def to_cpu(value):
    if isinstance(value, torch.Tensor):
        return value.detach().cpu()
    if isinstance(value, (tuple, list)):
        return type(value)(to_cpu(v) for v in value)
    return value


def compare_with_cpu(case, match=None):
    """Runs `case(device)` on the CPU and on the device: the same result, or the same exception
    class with a message matching `match` on both."""
    want_kind, want = outcome(lambda: case("cpu"))
    got_kind, got = outcome(lambda: case(DEV))
    assert got_kind == want_kind, f"cpu: {want_kind} {want}\nnyx: {got_kind} {got}"
    if want_kind == "ok":
        torch.testing.assert_close(to_cpu(got), want, rtol=1e-4, atol=1e-5, equal_nan=True)
    else:
        assert "INTERNAL ASSERT" not in got
        if match is not None:
            assert re.search(match, want), want
            assert re.search(match, got), got
        assert_usable()


def rand(*sizes, dev="cpu", seed=0, **kwargs):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(*sizes, generator=g, **kwargs).to(dev)


# ---- tensors on two devices ---------------------------------------------------------------

CROSS_DEVICE_CASES = """
def cases(a, b, c0, c1):
    return {
        "add": lambda: a + b,
        "add_": lambda: a.add_(b),
        "out on the other device": lambda: torch.add(a, a, out=b),
        "mm": lambda: torch.mm(c0, c1),
        "addmm": lambda: torch.addmm(c0, c0, c1),
        "cat": lambda: torch.cat([a, b]),
        "where": lambda: torch.where(a > 0, a, b),
        "where promoting": lambda: torch.where(a > 0, a, b.int()),
        "clamp by a tensor": lambda: torch.clamp(a, min=b),
        "clamp promoting": lambda: torch.clamp(a.int(), min=b),
        "masked_fill_": lambda: a.masked_fill_(b > 0, 1.0),
        "index_select": lambda: a.index_select(0, torch.tensor([0, 1], device=b.device)),
        "softmax backward": lambda: torch.ops.aten._softmax_backward_data(a, b, 0, a.dtype),
    }
"""


def test_cross_device_operands_raise_before_device_work(two_devices):
    out = two_devices(CROSS_DEVICE_CASES + """
import re
a, b = torch.ones(3, device="nyx:0"), torch.ones(3, device="nyx:1")
c0, c1 = torch.ones(2, 2, device="nyx:0"), torch.ones(2, 2, device="nyx:1")
for name, call in cases(a, b, c0, c1).items():
    try:
        call()
        print(name, "ok")
    except RuntimeError as e:
        found = re.search(r"Expected all tensors to be on the same device, but found at least "
                          r"two devices, (nyx:\\d) and (nyx:\\d)", str(e))
        print(name, "refused" if found and {found[1], found[2]} == {"nyx:0", "nyx:1"} else e)
    assert (torch.ones(2, device="nyx:1") + 1).cpu().tolist() == [2.0, 2.0]
    assert (torch.ones(2, device="nyx:0") + 1).cpu().tolist() == [2.0, 2.0]
print("alive")
""")
    lines = out.split("\n")
    assert "alive" in lines
    cases = [line for line in lines if line]
    assert cases[-1] == "alive"
    assert [line for line in cases[:-1] if not line.endswith(" refused")] == []


@pytest.mark.parametrize("name,case", [
    ("add", lambda dev: torch.ones(3, device=dev) + torch.ones(3)),
    ("mm", lambda dev: torch.mm(torch.ones(2, 2, device=dev), torch.ones(2, 2))),
    ("index_select", lambda dev: torch.ones(3, device=dev).index_select(0, torch.tensor([0]))),
    ("masked_fill_", lambda dev: torch.ones(3, device=dev).masked_fill_(
        torch.ones(3, dtype=torch.bool), 0.0)),
])
def test_host_operands_are_refused_like_another_device(name, case):
    # The CPU reference accepts everything on the CPU; the device must name both devices.
    kind, message = outcome(lambda: case(DEV))
    assert kind == "RuntimeError", message
    assert re.search(r"Expected all tensors to be on the same device, but found at least two "
                     r"devices, nyx:0 and cpu", message), message
    assert_usable()


# ---- fork -----------------------------------------------------------------------------------

# Every call that reaches the device in a child forked after the device was used. The parent
# has used the pool first: its freed temporaries are what an operator's output comes from.
FORKED_CHILD_CALLS = [
    "float(x.sum())",
    "bool(x.any())",
    'float(torch.randn(4, device="nyx").sum())',
    "x * 3",
    'torch.randn(4, device="nyx")',
    'torch.ones(2, device="nyx")',
    'torch.empty(0, device="nyx")',
    "x.add_(1)",
    "x.normal_()",
    "x[1].item()",
    "x.cpu()",
    "x.tolist()",
    "str(x)",
    'torch.ones(4).to("nyx")',
    "x.copy_(torch.ones(4))",
    "torch.ones(2).pin_memory()",
    "torch.nyx.synchronize()",
    "torch.nyx.current_stream().query()",
    "torch.nyx._lazy_init()",
    "torch.nyx.manual_seed(1)",
    "torch.nyx.memory_allocated()",
]

FORK_CHILD = """
import gc, os, signal, sys, threading
import torch, lumo
CALLS = CALLS_TABLE

def child(x, normal_exit):
    signal.alarm(60)  # a hang ends the child, and the parent sees its status
    results = []
    for call in CALLS:
        try:
            eval(call)
            results.append(call + "=answered")
        except RuntimeError as e:
            text = str(e)
            ok = "Cannot re-initialize NYX in forked subprocess" in text and "'spawn'" in text
            results.append(call + ("=spawn" if ok else "=" + text.splitlines()[0]))
    # The child drops its copies of the parent's buffers without touching them.
    del x
    gc.collect()
    print("child", torch.nyx._is_in_bad_fork(), torch.nyx.is_initialized(), *results, sep=" | ",
          flush=True)
    if not normal_exit:
        os._exit(0)
    # The interpreter's exit runs the exit handlers and the thread's destructors, which must
    # leave the parent's queues and sessions alone.
    sys.exit(0)

def fork(x, normal_exit=False):
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        child(x, normal_exit)
    return os.waitpid(pid, 0)[1]

x = torch.arange(4.0, device="nyx")
print("parent sum", (x * 2).sum().item())  # the temporaries go back to the pool
statuses = []
if BUSY:
    # Threads keep both devices busy, building programs for new dtypes as they go, while the
    # parent forks: whatever lock they hold at a fork, the child must not wait for it.
    stop = threading.Event()
    def work(device):
        torch.nyx.set_device(device)
        y = torch.rand(64, 64).to(f"nyx:{device}")
        while not stop.is_set():
            for dtype in (torch.float32, torch.float64, torch.int32, torch.int64, torch.int16):
                z = (y.to(dtype) * 3).sum(0).cumsum(0)
                float(z.max())
    threads = [threading.Thread(target=work, args=(d,)) for d in range(2)]
    for t in threads:
        t.start()
    for i in range(16):
        statuses.append(fork(x, normal_exit=i % 2 == 1))
    stop.set()
    for t in threads:
        t.join()
else:
    statuses += [fork(x), fork(x, normal_exit=True)]
print("statuses", *statuses)
print("parent", torch.nyx._is_in_bad_fork(), (x + 1).cpu().tolist(), (x * 2).sum().item())
"""


@pytest.mark.parametrize("busy", [False, True], ids=["idle parent", "busy parent threads"])
def test_a_forked_child_refuses_every_device_call(busy):
    env = TWO_DEVICES if busy else None
    out = run_ok(FORK_CHILD.replace("CALLS_TABLE", repr(FORKED_CHILD_CALLS))
                 .replace("BUSY", str(busy)), env)
    children = [line.split(" | ")[1:] for line in out.splitlines() if line.startswith("child | ")]
    statuses = next(line for line in out.splitlines() if line.startswith("statuses")).split()[1:]
    assert statuses == ["0"] * len(statuses) and children, out
    expected = ["True", "False"] + [f"{call}=spawn" for call in FORKED_CHILD_CALLS]
    for got in children:
        assert got == expected, out
    assert len(children) == len(statuses), out
    assert "parent False [1.0, 2.0, 3.0, 4.0] 12.0" in out, out


def test_a_fork_data_loader_reraises_its_workers_fork_error():
    out = run_ok("""
        import torch, lumo
        from torch.utils.data import DataLoader, Dataset

        x = torch.arange(8.0, device="nyx")
        print("parent sum", (x * 2).sum().item())

        class Reads(Dataset):
            def __len__(self):
                return 8

            def __getitem__(self, i):
                return float(x[i] * 2)

        loader = DataLoader(Reads(), batch_size=2, num_workers=2, multiprocessing_context="fork")
        try:
            print("batches", list(loader))
        except RuntimeError as e:
            print("raised", "Cannot re-initialize NYX in forked subprocess" in str(e))
        print("parent", (x + 1).sum().item())
    """)
    assert "raised True" in out, out
    assert "parent 36.0" in out, out


# What the parent did before a fork Pool starts its workers. Listing the devices (every call
# below but seeding) is what leaves a child unable to use them: on PoCL a child forked after
# the listing would hang in its first kernel, so it is refused at once. A seed needs no device:
# the workers draw from the seed their parent kept. Each row's parent is itself forked from a
# process that never lists the devices.
POOL_PARENT_ROWS = [
    ("torch.manual_seed(0)", False),
    ("torch.nyx.manual_seed(0); torch.nyx.manual_seed_all(0)", False),
    ("torch.nyx.is_available()", True),
    ("torch.nyx.device_count()", True),
    ("torch.accelerator.is_available()", True),
    ("torch.ones(2, requires_grad=True).sum().backward()", True),
]

POOL_PARENT_SCRIPT = EACH_IN_A_CHILD + """
import multiprocessing as mp
import torch, lumo

def work(i):
    try:
        return ("drew", torch.randn(4, device="nyx").cpu().tolist())
    except RuntimeError as e:
        return ("refused", str(e))

def pool_parent(call):
    before = torch.nyx.is_initialized()
    exec(call)
    after = torch.nyx.is_initialized()
    # One task per worker, each a fresh fork; a hung worker fails the wait, not the run.
    with mp.get_context("fork").Pool(2, maxtasksperchild=1) as pool:
        results = pool.map_async(work, range(2)).get(timeout=60)
    torch.manual_seed(0)
    return before, after, results, torch.randn(4, device="nyx").cpu().tolist()

each_in_a_child(CALLS, pool_parent, 120)
"""


def test_a_fork_pool_worker_can_use_the_device_unless_its_parent_listed_it():
    out = run_ok(POOL_PARENT_SCRIPT.replace("CALLS", repr([c for c, _ in POOL_PARENT_ROWS])))
    lines = out.splitlines()
    for i, (call, lists) in enumerate(POOL_PARENT_ROWS):
        result = next((line for line in lines if line.startswith(f"{i} (")), None)
        assert f"{i} status 0" in lines and result is not None, (call, out)
        before, after, results, seeded = ast.literal_eval(result.split(" ", 1)[1])
        assert (before, after) == (False, lists), (call, out)
        assert len(results) == 2, (call, out)
        for kind, got in results:
            if lists:
                assert kind == "refused", (call, out)
                for part in ("Cannot re-initialize NYX in forked subprocess",
                             "already listed or used", "'spawn'"):
                    assert part in got, (call, got)
            else:
                assert (kind, got) == ("drew", seeded), (call, out)


# A backward in the parent, on CPU tensors or the device's, starts the autograd engine's device
# threads, which a forked child does not have: the child's own backward is refused with the
# framework's fork error, and its exit must not wait for the threads. The wait limit is raised
# so that a child waiting for them outlives its alarm.
FORK_AFTER_BACKWARD_ROWS = [
    "torch.ones(2, requires_grad=True).sum().backward()",
    'torch.ones(2, device="nyx", requires_grad=True).sum().backward()',
]

FORK_AFTER_BACKWARD_SCRIPT = """
import os, signal, sys
import torch, lumo
exec(BACKWARD)
for tries_backward in (False, True):
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)  # the default action ends a child still exiting then
        if tries_backward:
            try:
                torch.ones(2, requires_grad=True).sum().backward()
                print("child backward ran", flush=True)
            except RuntimeError as e:
                print("child refused", "fork-based multiprocessing" in str(e), flush=True)
        sys.exit(0)
    print("status", os.waitpid(pid, 0)[1])
"""


@pytest.mark.parametrize("backward", FORK_AFTER_BACKWARD_ROWS)
def test_a_child_forked_after_a_backward_refuses_its_own_and_exits_at_once(backward):
    out = run_ok(FORK_AFTER_BACKWARD_SCRIPT.replace("BACKWARD", repr(backward)),
                 {"TORCH_AUTOGRAD_SHUTDOWN_WAIT_LIMIT": "300"})
    assert out.splitlines()[-3:] == ["status 0", "child refused True", "status 0"], out


def test_spawned_worker_uses_the_device(tmp_path):
    script = tmp_path / "spawn_worker.py"
    script.write_text(textwrap.dedent("""
        import multiprocessing as mp
        import torch, lumo

        def work(q):
            q.put((torch.ones(3, device="nyx") * 2).cpu().tolist())

        if __name__ == "__main__":
            torch.ones(1, device="nyx")
            ctx = mp.get_context("spawn")
            q = ctx.Queue()
            p = ctx.Process(target=work, args=(q,))
            p.start()
            print(q.get(timeout=120))
            p.join(120)
            print("exit", p.exitcode)
    """))
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "[2.0, 2.0, 2.0]" in out and "exit 0" in out


# ---- gradients ------------------------------------------------------------------------------

GRAD_CASES = {
    "softmax": lambda x: torch.softmax(x, 1),
    "softmax dim 0": lambda x: torch.softmax(x, 0),
    "softmax dtype": lambda x: torch.softmax(x, -1, dtype=torch.float64),
    "log_softmax": lambda x: torch.log_softmax(x, 1),
    "log_softmax dim 0": lambda x: torch.log_softmax(x, 0),
    "selu": lambda x: F.selu(x),
    "selu_ on a non-leaf": lambda x: F.selu(x * 1, inplace=True),
    "elu": lambda x: F.elu(x, 0.5),
    "celu": lambda x: F.celu(x, 2.0),
    "adaptive_avg_pool2d": lambda x: F.adaptive_avg_pool2d(x.view(1, 2, 3, 4), (2, 3)),
    "adaptive_avg_pool2d 1x1": lambda x: F.adaptive_avg_pool2d(x.view(2, 3, 4), 1),
    "flatten_dense_tensors": lambda x: torch._utils._flatten_dense_tensors([x, x[1:] * 2]),
    "conv2d": lambda x: F.conv2d(x.view(1, 2, 3, 4), rand(3, 2, 2, 2, dev=x.device), stride=(1, 2),
                                 padding=1),
    "conv2d groups": lambda x: F.conv2d(x.view(1, 4, 2, 3), rand(4, 2, 2, 2, dev=x.device),
                                        groups=2),
    "conv_transpose2d": lambda x: F.conv_transpose2d(x.view(1, 2, 3, 4),
                                                     rand(2, 3, 2, 2, dev=x.device), stride=2),
}


@pytest.mark.parametrize("name", list(GRAD_CASES))
def test_autograd_key_overloads_keep_the_gradient(name):
    fn = GRAD_CASES[name]
    base = rand(6, 4)
    results = {}
    for dev in ("cpu", DEV):
        x = base.to(dev).detach().requires_grad_()
        y = fn(x)
        assert y.grad_fn is not None, dev
        weights = rand(*y.shape, seed=1).to(dev, y.dtype)
        (y * weights).sum().backward()
        results[dev] = (y.detach().cpu(), x.grad.cpu())
    torch.testing.assert_close(results[DEV], results["cpu"], rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("name,shapes,call,reference", [
    ("fast_gelu", [(6, 4)], lambda x: NYX.fast_gelu(x), lambda x: F.gelu(x, approximate="tanh")),
    ("mira_gemm", [(6, 4), (4, 2), (2,)], lambda x, w, b: NYX.mira_gemm(x, w, b),
     lambda x, w, b: x @ w + b),
    ("mira_gemm batched", [(2, 3, 4), (4, 2)], lambda x, w: NYX.mira_gemm(x, w, None),
     lambda x, w: x @ w),
    ("mira_conv2d", [(1, 2, 4, 5), (3, 2, 2, 2), (3,)],
     lambda x, w, b: NYX.mira_conv2d(x, w, b, [1, 1], [1, 0], [1, 1], 1),
     lambda x, w, b: F.conv2d(x, w, b, padding=(1, 0))),
    ("mira_conv_transpose2d", [(1, 2, 3, 4), (2, 3, 2, 2), (3,)],
     lambda x, w, b: NYX.mira_conv_transpose2d(x, w, b, [0, 0], [0, 0], [1, 1], [1, 1], 1),
     lambda x, w, b: F.conv_transpose2d(x, w, b)),
])
def test_custom_operators_keep_the_gradient(name, shapes, call, reference):
    # The custom library has no CPU kernels: its CPU reference is the framework's operator of the
    # same meaning, differentiated on the CPU.
    inputs = [rand(*shape, seed=i) for i, shape in enumerate(shapes)]
    cpu = [t.clone().requires_grad_() for t in inputs]
    dev = [t.to(DEV).requires_grad_() for t in inputs]
    want, got = reference(*cpu), call(*dev)
    assert got.grad_fn is not None
    weights = rand(*want.shape, seed=9)
    (want * weights).sum().backward()
    (got * weights.to(DEV)).sum().backward()
    torch.testing.assert_close(got.detach().cpu(), want.detach(), rtol=1e-4, atol=1e-4)
    for c, d in zip(cpu, dev):
        torch.testing.assert_close(d.grad.cpu(), c.grad, rtol=1e-4, atol=1e-4)
    with torch.no_grad():
        assert call(*dev).grad_fn is None


def test_training_loop_with_softmax_matches_cpu():
    torch.manual_seed(0)
    models = {}
    for dev in ("cpu", DEV):
        torch.manual_seed(0)
        models[dev] = torch.nn.Sequential(torch.nn.Linear(5, 8), torch.nn.SELU(),
                                          torch.nn.Linear(8, 4)).to(dev)
    data, labels = rand(16, 5, seed=3), torch.arange(16) % 4
    onehot = F.one_hot(labels, 4).float()
    opts = {dev: torch.optim.SGD(m.parameters(), lr=0.1) for dev, m in models.items()}
    for step in range(4):
        grads = {}
        for dev, model in models.items():
            opts[dev].zero_grad()
            logits = model(data.to(dev))
            nll = -(torch.log_softmax(logits, 1) * onehot.to(dev)).sum(1).mean()
            confidence = (torch.softmax(logits, 1) * onehot.to(dev)).sum(1).mean()
            (nll - 0.5 * confidence).backward()
            grads[dev] = [p.grad.cpu() for p in model.parameters()]
            opts[dev].step()
        for want, got in zip(grads["cpu"], grads[DEV]):
            torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-5, msg=f"step {step}")


def test_softmax_backward_data_checks_its_out():
    g, y = rand(2, 3).to(DEV), rand(2, 3, seed=1).to(DEV)
    compare_with_cpu(lambda dev: torch.ops.aten._softmax_backward_data.out(
        g.to(dev), y.to(dev), 1, torch.float32, grad_input=torch.empty(0, dtype=torch.float64,
                                                                       device=dev)),
        "Expected out tensor to have dtype float, but got double instead")


# ---- calls the framework refuses ------------------------------------------------------------

REFUSED = [
    ("mm out of another dtype", lambda d: torch.mm(rand(4, 3, dev=d), rand(3, 5, dev=d),
                                                   out=torch.empty(4, 5, dtype=torch.float64,
                                                                   device=d)),
     "Expected out tensor to have dtype float, but got double instead"),
    ("addmm out of another dtype", lambda d: torch.addmm(
        rand(5, dev=d), rand(4, 3, dev=d), rand(3, 5, dev=d),
        out=torch.empty(4, 5, dtype=torch.float64, device=d)),
     "Expected out tensor to have dtype float, but got double instead"),
    ("cat out that the result cannot be cast to", lambda d: torch.cat(
        [rand(2, 3, dev=d)] * 2, out=torch.empty(4, 3, dtype=torch.int32, device=d)),
     "input types can't be cast to the desired output type Int"),
    ("cat out aliasing an input", lambda d: (lambda x: torch.cat([x, x], out=x[:1]))(
        rand(2, 3, dev=d)), "refer to a single memory location"),
    ("addmm out over part of self", lambda d: (lambda x: torch.addmm(
        x[1:9], rand(8, 3, dev=d), rand(3, 4, dev=d), out=x[:8]))(rand(9, 4, dev=d)),
     "refer to a single memory location"),
    ("index_select out aliasing self", lambda d: (lambda x: torch.index_select(
        x, 0, torch.tensor([0, 1, 2], device=d), out=x))(rand(3, 3, dev=d)),
     "refer to a single memory location"),
    ("masked_fill_ with a float mask", lambda d: rand(3, dev=d).masked_fill_(
        torch.ones(3, device=d), 1.0),
     "masked_fill_ only supports boolean masks, but got mask with dtype float"),
    ("masked_fill_ with an int mask", lambda d: rand(3, dev=d).masked_fill_(
        torch.ones(3, dtype=torch.int32, device=d), 1.0), "only supports boolean masks"),
    ("masked_fill_ with a 1-D value", lambda d: rand(3, dev=d).masked_fill_(
        torch.ones(3, dtype=torch.bool, device=d), torch.ones(1, device=d)),
     "only supports a 0-dimensional value tensor"),
    ("elu of int64", lambda d: F.elu(torch.ones(3, dtype=torch.long, device=d)),
     "not implemented for 'Long'"),
    ("softmax of int64", lambda d: torch.softmax(torch.ones(3, dtype=torch.long, device=d), 0),
     None),
    ("log_softmax of int64",
     lambda d: torch.log_softmax(torch.ones(3, dtype=torch.long, device=d), 0), None),
    ("mm of two dtypes", lambda d: torch.mm(rand(2, 2, dev=d), rand(2, 2, dev=d).double()),
     "expected m1 and m2 to have the same dtype, but got: float != double"),
]


@pytest.mark.parametrize("name,case,match", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_where_the_framework_refuses(name, case, match):
    compare_with_cpu(case, match)


def test_fast_gelu_refuses_integers():
    # The framework's gelu is the CPU reference of the custom fast_gelu.
    want_kind, want = outcome(lambda: F.gelu(torch.ones(3, dtype=torch.long), approximate="tanh"))
    got_kind, got = outcome(lambda: NYX.fast_gelu(torch.ones(3, dtype=torch.long, device=DEV)))
    assert got_kind == want_kind == "NotImplementedError"
    assert "not implemented for 'Long'" in want and "not implemented for 'Long'" in got
    assert_usable()


# ---- inputs the framework accepts -----------------------------------------------------------

def channels_last(*sizes, dev="cpu", seed=0):
    return rand(*sizes, dev=dev, seed=seed).contiguous(memory_format=torch.channels_last)


ACCEPTED = [
    ("mm of a view at an offset", lambda d: torch.mm(rand(6, 3, dev=d)[2:], rand(3, 5, dev=d))),
    ("mm of a transposed view at an offset",
     lambda d: torch.mm(rand(4, 3, dev=d), rand(6, 3, dev=d)[1:].t())),
    ("linear with a sliced weight", lambda d: F.linear(rand(4, 3, dev=d), rand(6, 3, dev=d)[1:],
                                                       rand(6, dev=d)[1:])),
    ("addmm of views at offsets", lambda d: torch.addmm(rand(5, dev=d), rand(6, 3, dev=d)[2:],
                                                        rand(4, 5, dev=d)[1:])),
    ("mm with an empty inner dimension", lambda d: torch.mm(torch.ones(2, 0, device=d),
                                                            torch.ones(0, 3, device=d))),
    # out over self's very bytes through another view; out over the row broadcast as self (the
    # framework's check cannot judge it, and self is read as it was).
    ("addmm out over another view of self", lambda d: (lambda x: torch.addmm(
        x[:8], rand(8, 3, dev=d), rand(3, 4, dev=d), out=x[:8]))(rand(9, 4, dev=d))),
    ("addmm out over the row broadcast as self", lambda d: (lambda x: torch.addmm(
        x[1], rand(8, 3, dev=d), rand(3, 4, dev=d), out=x[:8]))(rand(9, 4, dev=d))),
    ("addmm out over part of self with beta zero", lambda d: (lambda x: torch.addmm(
        x[1:9], rand(8, 3, dev=d), rand(3, 4, dev=d), beta=0, out=x[:8]))(rand(9, 4, dev=d))),
    ("addmm with an empty inner dimension",
     lambda d: torch.addmm(rand(3, dev=d), torch.ones(2, 0, device=d), torch.ones(0, 3, device=d),
                           beta=2.0)),
    ("mm with an empty result", lambda d: torch.mm(torch.ones(0, 4, device=d),
                                                   torch.ones(4, 3, device=d))),
    ("constant pad of an empty tensor", lambda d: F.pad(torch.ones(0, 3, device=d), (1, 2))),
    ("constant pad of an empty middle dimension",
     lambda d: F.pad(torch.ones(2, 0, 3, device=d), (1, 1), value=2.0)),
    ("adaptive_avg_pool2d with batch 0",
     lambda d: F.adaptive_avg_pool2d(torch.ones(0, 2, 4, 4, device=d), 2)),
    ("adaptive_avg_pool2d with no channels",
     lambda d: F.adaptive_avg_pool2d(torch.ones(2, 0, 4, 4, device=d), 2)),
    ("replication pad with batch 0",
     lambda d: F.pad(torch.ones(0, 2, 3, device=d), (1, 1), mode="replicate")),
    ("adaptive_max_pool2d with batch 0",
     lambda d: F.adaptive_max_pool2d(torch.ones(0, 2, 4, 4, device=d), 2)[0]),
    ("addmm_ of an overlapping self, no products and beta zero",
     lambda d: torch.ones(1, 1, device=d).expand(2, 2).addmm_(
         torch.ones(2, 0, device=d), torch.ones(0, 2, device=d), beta=0)),
    ("channels_last relu", lambda d: torch.relu(channels_last(2, 3, 4, 4, dev=d))),
    ("channels_last add", lambda d: channels_last(2, 3, 4, 4, dev=d) + rand(2, 3, 4, 4, dev=d)),
    ("channels_last conv2d", lambda d: F.conv2d(channels_last(2, 3, 5, 5, dev=d),
                                                rand(4, 3, 3, 3, dev=d, seed=1))),
    ("channels_last max_pool2d", lambda d: F.max_pool2d(channels_last(2, 3, 4, 4, dev=d), 2)),
    ("channels_last adaptive_avg_pool2d",
     lambda d: F.adaptive_avg_pool2d(channels_last(2, 3, 4, 4, dev=d), 2)),
    ("channels_last softmax", lambda d: torch.softmax(channels_last(2, 3, 4, 4, dev=d), 1)),
    ("channels_last cat", lambda d: torch.cat([channels_last(2, 3, 4, 4, dev=d)] * 2, 1)),
    ("channels_last batch_norm", lambda d: F.batch_norm(
        channels_last(2, 3, 4, 4, dev=d), None, None, training=True)),
]


@pytest.mark.parametrize("name,case", [a[:2] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_accepted_where_the_framework_accepts(name, case):
    compare_with_cpu(case)


# ---- exception kinds ------------------------------------------------------------------------

SAME_KIND = [
    ("index_select out of range", lambda d: rand(3, dev=d).index_select(
        0, torch.tensor([5], device=d)), "index out of range in self"),
    ("gather out of range", lambda d: rand(3, dev=d).gather(0, torch.tensor([5], device=d)),
     "out of bounds for dimension 0 with size 3"),
    ("advanced index out of range", lambda d: rand(3, dev=d)[torch.tensor([5], device=d)],
     "out of bounds for dimension 0 with size 3"),
    ("softmax dim out of range", lambda d: torch.softmax(rand(3, dev=d), 3),
     r"Dimension out of range \(expected to be in range of \[-1, 0\], but got 3\)"),
    ("sum dim out of range", lambda d: rand(3, dev=d).sum(3), "Dimension out of range"),
    ("cumsum dim out of range", lambda d: rand(3, dev=d).cumsum(2), "Dimension out of range"),
    ("replication pad of an empty plane",
     lambda d: F.pad(torch.ones(1, 2, 0, device=d), (1, 1), mode="replicate"), None),
    ("mm shapes", lambda d: torch.mm(rand(4, 3, dev=d), rand(4, 3, dev=d)), None),
    ("mm of a vector", lambda d: torch.mm(rand(3, dev=d), rand(3, 5, dev=d)), None),
    ("add shapes", lambda d: rand(4, 3, dev=d) + rand(3, 5, dev=d),
     "The size of tensor a .* must match the size of tensor b"),
    ("cat of nothing", lambda d: torch.cat([]), None),
    ("cat of scalars", lambda d: torch.cat([torch.tensor(1.0, device=d)] * 2),
     "zero-dimensional tensor .* cannot be concatenated"),
    ("view of another size", lambda d: rand(4, 3, dev=d).view(5), "is invalid for input of size"),
    ("adaptive_avg_pool2d of a matrix", lambda d: F.adaptive_avg_pool2d(rand(4, 4, dev=d), 2),
     "Expected 3D or 4D tensor"),
    ("adaptive_avg_pool2d of an empty plane",
     lambda d: F.adaptive_avg_pool2d(torch.ones(2, 3, 0, 4, device=d), 2),
     "dimension 2 being empty"),
    ("adaptive_max_pool2d without channels",
     lambda d: F.adaptive_max_pool2d(torch.ones(2, 0, 4, 4, device=d), 2),
     "dimension 1 being empty"),
]



def expanded(dtype, d, n=3):
    """A tensor whose elements all share one memory location."""
    return torch.ones(1, dtype=dtype, device=d).expand(n)


OVERLAP = "more than one element of the written-to tensor refers to a single memory location"
INT, BOOL = torch.int32, torch.bool

# Which refusal comes first: the framework's iterator finds a written-to tensor that overlaps
# itself before the dtype checks of most operators; a few refuse the dtype first.
SAME_KIND += [
    ("elu_ of an overlapping int self", lambda d: F.elu(expanded(INT, d), inplace=True),
     OVERLAP),
    ("selu_ of an overlapping bool self", lambda d: torch.selu_(expanded(BOOL, d)), OVERLAP),
    ("silu_ of an overlapping int self", lambda d: F.silu(expanded(INT, d), inplace=True),
     OVERLAP),
    ("hardsigmoid_ of an overlapping int self",
     lambda d: F.hardsigmoid(expanded(torch.int16, d), inplace=True), OVERLAP),
    ("hardswish_ of an overlapping int self",
     lambda d: F.hardswish(expanded(INT, d), inplace=True), OVERLAP),
    ("sigmoid_ of an overlapping int self", lambda d: expanded(INT, d).sigmoid_(), OVERLAP),
    ("ceil_ of an overlapping bool self", lambda d: expanded(BOOL, d).ceil_(), OVERLAP),
    ("abs_ of an overlapping bool self", lambda d: expanded(BOOL, d).abs_(), OVERLAP),
    ("abs out= overlapping, of another dtype",
     lambda d: torch.abs(torch.ones(3, dtype=BOOL, device=d), out=expanded(INT, d)), OVERLAP),
    ("floor_divide_ of an overlapping bool self",
     lambda d: expanded(BOOL, d).floor_divide_(torch.ones(3, dtype=BOOL, device=d)), OVERLAP),
    ("floor_divide_ overlapping, shapes that do not broadcast",
     lambda d: expanded(INT, d).floor_divide_(torch.ones(4, dtype=INT, device=d)), OVERLAP),
    ("div_ of an overlapping int self", lambda d: expanded(INT, d).div_(2), OVERLAP),
    ("div_ floor of an overlapping bool self",
     lambda d: expanded(BOOL, d).div_(torch.ones(3, dtype=BOOL, device=d), rounding_mode="trunc"),
     OVERLAP),
    ("exponential_ of an overlapping int self", lambda d: expanded(INT, d).exponential_(),
     OVERLAP),
    ("copy_ of a number into an overlapping self",
     lambda d: torch.ops.aten.copy_.default(expanded(BOOL, d), 2.5), OVERLAP),
    ("copy_ of a host tensor into an overlapping self",
     lambda d: expanded(torch.int8, d).copy_(torch.ones(3)), OVERLAP),
    ("copy_ of a device tensor into an overlapping self",
     lambda d: expanded(torch.float64, d).copy_(torch.ones(3, device=d)), OVERLAP),
    ("fill_ of an overlapping self with a host tensor",
     lambda d: expanded(torch.float64, d).fill_(torch.tensor(False)), OVERLAP),
    ("fill_ of an overlapping self with a device tensor",
     lambda d: expanded(INT, d).fill_(torch.tensor(2.5, device=d)), OVERLAP),
    ("normal_ of an overlapping int self", lambda d: expanded(INT, d).normal_(),
     "not implemented for 'Int'"),
    ("normal_ of an overlapping float self", lambda d: expanded(torch.float32, d).normal_(),
     OVERLAP),
    ("normal out= overlapping int", lambda d: torch.normal(
        torch.ones(3, device=d), 1.0, out=expanded(INT, d)), "not implemented for 'Int'"),
    ("relu_ of an overlapping bool self", lambda d: expanded(BOOL, d).relu_(),
     "Boolean inputs not supported"),
    ("addmm_ of an overlapping bool self", lambda d: torch.ones(1, 1, dtype=BOOL, device=d)
     .expand(2, 2).addmm_(torch.ones(2, 2, dtype=BOOL, device=d),
                          torch.ones(2, 2, dtype=BOOL, device=d)),
     "\"addmm_impl_cpu_\" not implemented for 'Bool'"),
    ("addmm_ of an overlapping float self", lambda d: torch.ones(1, 1, device=d).expand(2, 2)
     .addmm_(torch.ones(2, 2, device=d), torch.ones(2, 2, device=d)), OVERLAP),
    # Mixed dtypes are refused before the shapes and before the dtype itself.
    ("addmm_ of a bool self, long mat2", lambda d: torch.ones(3, 3, dtype=BOOL, device=d)
     .addmm_(torch.ones(3, 5, dtype=BOOL, device=d), torch.ones(5, 3, dtype=torch.long, device=d),
             alpha=0.5), "self and mat2 must have the same dtype, but got Bool and Long"),
    ("addmm of a bool self, long mat1", lambda d: torch.addmm(
        torch.ones(3, 3, dtype=BOOL, device=d), torch.ones(3, 5, dtype=torch.long, device=d),
        torch.ones(5, 3, dtype=BOOL, device=d)),
     "mat1 and mat2 must have the same dtype, but got Long and Bool"),
    ("addmm out= of a 3-D long mat1", lambda d: torch.addmm(
        torch.ones(3, device=d), torch.ones(2, 5, 1, dtype=torch.long, device=d),
        torch.ones(5, 3, device=d), out=torch.ones(2, 3, device=d)),
     "mat1 and mat2 must have the same dtype"),
    ("addmm_ of a bool self of another size, long mat2", lambda d: torch.ones(
        2, 2, dtype=BOOL, device=d).addmm_(torch.ones(2, 5, dtype=BOOL, device=d),
                                           torch.ones(5, 3, dtype=torch.long, device=d)),
     "self and mat2 must have the same dtype"),
    ("addmm of bool, alpha zero", lambda d: torch.addmm(
        *(torch.ones(2, 2, dtype=BOOL, device=d),) * 3, beta=-1, alpha=0),
     "\"addmm_impl_cpu_\" not implemented for 'Bool'"),
    ("addmm out= overlapping bool", lambda d: torch.addmm(
        *(torch.ones(2, 2, dtype=BOOL, device=d),) * 3,
        out=torch.ones(1, 1, dtype=BOOL, device=d).expand(2, 2)), OVERLAP),
    ("clamp_ of an overlapping bool self, number bounds", lambda d: expanded(BOOL, d).clamp_(0, 1),
     "result type Long can't be cast to the desired output type"),
    ("clamp out= overlapping, of another dtype",
     lambda d: torch.clamp(torch.ones(3, dtype=BOOL, device=d), 0, 1, out=expanded(INT, d)),
     OVERLAP),
    ("clamp_max out= overlapping, a bound that does not broadcast", lambda d: torch.clamp_max(
        torch.ones(3, device=d), torch.ones(4, device=d), out=expanded(torch.float32, d)),
     OVERLAP),
    ("gather out= overlapping, of another dtype", lambda d: torch.gather(
        torch.ones(3, device=d), 0, torch.zeros(3, dtype=torch.long, device=d),
        out=expanded(INT, d)), "Expected out tensor to have dtype float, but got int"),
    ("where out= overlapping, of another dtype", lambda d: torch.where(
        torch.ones(3, dtype=BOOL, device=d), torch.ones(3, device=d), torch.ones(3, device=d),
        out=expanded(INT, d)), "Expected out type to be Float but got Int"),
    # An empty out draws nothing, but the arithmetic that follows still refuses its dtype.
    ("normal out= empty Long, float mean", lambda d: torch.normal(
        torch.ones(3, device=d)[:0], 1.0, out=torch.ones(0, dtype=torch.int64, device=d)),
     "result type Float can't be cast to the desired output type Long"),
    ("normal out= empty Bool, float std", lambda d: torch.normal(
        1.0, torch.ones(0, device=d), out=torch.ones(2, 3, dtype=BOOL, device=d)),
     "result type Float can't be cast to the desired output type Bool"),
    ("normal out= empty Long, float std", lambda d: torch.normal(
        torch.ones(0, dtype=torch.int64, device=d), torch.ones(0, device=d),
        out=torch.ones(0, dtype=torch.int64, device=d)),
     "result type Float can't be cast to the desired output type Long"),
    ("sort out= of other dtypes, dim out of range", lambda d: torch.sort(
        rand(2, 3, dev=d), 2, out=(torch.ones(0, dtype=torch.int64, device=d),
                                   torch.ones(0, device=d))),
     r"Dimension out of range \(expected to be in range of \[-2, 1\], but got 2\)"),
    # A dimension out of range before half-to-float, and an out of the float dtype that
    # half-to-float asks for before the conversion is refused.
    ("_log_softmax half to float, dim out of range",
     lambda d: torch.ops.aten._log_softmax(rand(2, dev=d), 1, True),
     r"Dimension out of range \(expected to be in range of \[-1, 0\], but got 1\)"),
    ("_softmax half to float, dim out of range",
     lambda d: torch.ops.aten._softmax(rand(3, 2, dev=d, dtype=torch.float64), 2, True),
     r"Dimension out of range \(expected to be in range of \[-2, 1\], but got 2\)"),
    ("_softmax.out half to float, dim out of range", lambda d: torch.ops.aten._softmax.out(
        rand(3, dev=d).half(), -2, True, out=torch.empty(3, device=d)), "Dimension out of range"),
    ("_softmax.out half to float into half", lambda d: torch.ops.aten._softmax.out(
        rand(3, dev=d).half(), 0, True, out=torch.empty(3, dtype=torch.half, device=d)),
     "Expected out tensor to have dtype float, but got c10::Half instead"),
    ("_log_softmax.out half to float of int64 into int64", lambda d: torch.ops.aten
     ._log_softmax.out(torch.ones(3, dtype=torch.long, device=d), 0, True,
                       out=torch.empty(3, dtype=torch.long, device=d)),
     "Expected out tensor to have dtype float, but got long int instead"),
    ("all dim out of range", lambda d: rand(2, 3, dev=d).bool().all(2),
     r"Dimension out of range \(expected to be in range of \[-2, 1\], but got 2\)"),
    ("all dim out of range of a 0-dim self", lambda d: torch.tensor(True, device=d).all(1),
     r"Dimension out of range \(expected to be in range of \[-1, 0\], but got 1\)"),
    # index_select reports a bad index by the framework's path: dimension 1 of a matrix or more
    # into a contiguous result, or an empty self, as a RuntimeError naming the first bad value.
    ("index_select dim 1, negative index", lambda d: rand(2, 3, dev=d).index_select(
        1, torch.tensor([0, -1], device=d)),
     "INDICES element is out of DATA bounds, id=-1 axis_dim=3"),
    ("index_select dim -2 of 3-D, first bad value", lambda d: rand(2, 3, 4, dev=d).index_select(
        -2, torch.tensor([1, 7, -3], device=d)), "out of DATA bounds, id=7 axis_dim=3"),
    ("index_select out= dim 1, resized", lambda d: torch.index_select(
        rand(2, 3, dev=d), 1, torch.tensor([-2], device=d), out=torch.ones(0, device=d)),
     "out of DATA bounds, id=-2 axis_dim=3"),
    ("index_select out= dim 1, non-contiguous", lambda d: torch.index_select(
        rand(2, 3, dev=d), 1, torch.tensor([0, 5], device=d),
        out=torch.ones(2, 2, device=d).t()), "index out of range in self"),
    ("index_select dim 0 of a matrix", lambda d: rand(2, 3, dev=d).index_select(
        0, torch.tensor([-1], device=d)), "index out of range in self"),
    ("index_select of an empty matrix", lambda d: rand(2, 0, dev=d).index_select(
        0, torch.tensor([0, 5], device=d)), "out of DATA bounds, id=5 axis_dim=2"),
    ("index_select along an empty dimension", lambda d: rand(2, 0, dev=d).index_select(
        1, torch.tensor([0], device=d)), "self indexing axis dim should be positive"),
]


@pytest.mark.parametrize("name,case,match", SAME_KIND, ids=[r[0] for r in SAME_KIND])
def test_bad_inputs_raise_what_the_cpu_raises(name, case, match):
    compare_with_cpu(case, match)


@pytest.mark.parametrize("call", [
    lambda: torch.nyx.current_stream(9),
    lambda: torch.nyx.default_stream(9),
    lambda: torch.nyx.set_device(9),
    lambda: torch.nyx.synchronize(9),
    lambda: torch.ones(2, device="nyx:9"),
    lambda: torch.ones(2).to("nyx:9"),
    lambda: torch.nyx.set_stream(torch.Stream(stream_id=12345, device_index=0, device_type=13)),
    lambda: torch.nyx.set_stream(torch.Stream(stream_id=0, device_index=9, device_type=13)),
])
def test_bad_stream_and_device_indices_are_user_errors(call):
    kind, message = outcome(call)
    assert kind == "RuntimeError", message
    assert "INTERNAL ASSERT" not in message
    assert torch.nyx.current_stream().stream_id == 0
    assert_usable()
