"""Parameters across device moves: Module.to, `Tensor.data =` and load_state_dict keep each
parameter the same object, as between the CPU and other accelerators, so tied weights stay tied
and an optimizer built before a move keeps updating the module's own tensors. Each run on the
device is compared with the same run on the CPU."""

import copy
import io

import pytest
import torch
from torch import nn

from op_checks import DEV


def tied_model(seed=0):
    """An embedding whose weight is also the output projection's (a language model's head).
    The embedding is read by a product with one-hot rows, whose backward the device has."""
    torch.manual_seed(seed)
    emb = nn.Embedding(8, 4)
    head = nn.Linear(4, 8, bias=False)
    head.weight = emb.weight
    return nn.ModuleDict({"emb": emb, "mid": nn.Linear(4, 4), "head": head})


def forward(m, one_hot):
    return m["head"](nn.functional.gelu(m["mid"](one_hot @ m["emb"].weight)))


TOKENS = nn.functional.one_hot(torch.tensor([1, 5, 2, 7, 0, 3, 3, 6]), 8).float()
TARGETS = nn.functional.one_hot(torch.tensor([5, 2, 7, 0, 3, 3, 6, 1]), 8).float()


def step(m, opt, device):
    opt.zero_grad()
    logits = forward(m, TOKENS.to(device))
    loss = ((logits - TARGETS.to(device)) ** 2).mean()
    loss.backward()
    opt.step()
    return loss.item()


def ids(m):
    return [id(p) for p in m.parameters()]


@pytest.mark.parametrize("dtype", [None, torch.float64])
def test_move_keeps_parameter_objects_and_ties(dtype):
    m = tied_model()
    before = ids(m)
    assert len(before) == 3
    m.to(DEV) if dtype is None else m.to(DEV, dtype)
    assert ids(m) == before
    assert m["head"].weight is m["emb"].weight
    assert m["emb"].weight.device.type == DEV
    m.cpu()
    assert ids(m) == before and m["head"].weight is m["emb"].weight
    assert m["emb"].weight.device.type == "cpu"


def test_data_assignment_moves_in_place():
    p = nn.Parameter(torch.arange(6.0).reshape(2, 3))
    p.data = p.data.to(DEV)
    assert isinstance(p, nn.Parameter) and p.device.type == DEV and p.requires_grad
    torch.testing.assert_close(p.cpu(), torch.arange(6.0).reshape(2, 3))
    # Back again, and into a view of the device tensor.
    p.data = p.data.cpu()
    assert p.device.type == "cpu"
    q = torch.zeros(2, 3, device=DEV)
    q.data = torch.ones(3, 2).t()
    assert q.device.type == "cpu" and q.stride() == (1, 2)
    # A gradient that came from the device moves with its parameter.
    w = nn.Linear(3, 1).to(DEV)
    w(torch.ones(2, 3, device=DEV)).sum().backward()
    grad = w.weight.grad
    w.cpu()
    assert w.weight.grad is grad and grad.device.type == "cpu"


def test_overwrite_on_conversion_still_makes_new_parameters():
    # The framework's switch asks for new objects on every backend; it must still be obeyed.
    torch.__future__.set_overwrite_module_params_on_conversion(True)
    try:
        m = nn.Linear(3, 2)
        before = ids(m)
        m.to(DEV)
        assert all(a != b for a, b in zip(ids(m), before))
    finally:
        torch.__future__.set_overwrite_module_params_on_conversion(False)


def train(device, round_trips):
    """Optimizer built on the CPU before any move; the model visits `device` and, at the given
    steps, goes to the CPU and back. Returns the losses and the final weights."""
    m = tied_model()
    opt = torch.optim.SGD(m.parameters(), lr=0.5, momentum=0.9)
    m.to(device)
    losses = []
    for i in range(6):
        if i in round_trips:
            m.cpu()
            m.to(device)
        losses.append(step(m, opt, device))
    return losses, {k: v.cpu() for k, v in m.state_dict().items()}


@pytest.mark.parametrize("round_trips", [(), (2, 4)])
def test_optimizer_built_before_the_move_trains_the_module(round_trips):
    cpu_losses, cpu_state = train("cpu", ())
    losses, state = train(DEV, round_trips)
    # The weights moved: an optimizer holding orphans would leave the loss where it started.
    assert cpu_losses[-1] < cpu_losses[0]
    torch.testing.assert_close(torch.tensor(losses), torch.tensor(cpu_losses), rtol=1e-4,
                               atol=1e-5)
    for k in cpu_state:
        torch.testing.assert_close(state[k], cpu_state[k], rtol=1e-4, atol=1e-5)


def to_cpu(state):
    # torch.save takes host tensors only: the optimizer's buffers live beside the parameters.
    return torch.utils._pytree.tree_map(
        lambda v: v.cpu() if isinstance(v, torch.Tensor) else v, state)


@pytest.mark.parametrize("optimizer_first", [True, False])
def test_tied_checkpoint_round_trip_across_devices(optimizer_first):
    m = tied_model()
    if optimizer_first:
        opt = torch.optim.SGD(m.parameters(), lr=0.5, momentum=0.9)
    m.to(DEV)
    if not optimizer_first:
        opt = torch.optim.SGD(m.parameters(), lr=0.5, momentum=0.9)
    for _ in range(2):
        step(m, opt, DEV)
    m.cpu()
    buffer = io.BytesIO()
    torch.save({"model": m.state_dict(), "opt": to_cpu(opt.state_dict())}, buffer)

    # The saved optimizer has one state per distinct parameter, as the module has.
    buffer.seek(0)
    saved = torch.load(buffer)
    assert len(saved["opt"]["state"]) == len(list(m.parameters())) == 3

    # Loaded into a fresh tied model on the device, and one on the CPU; both continue alike.
    results = []
    for device in ["cpu", DEV]:
        fresh = tied_model(seed=1).to(device)
        fresh_opt = torch.optim.SGD(fresh.parameters(), lr=0.5, momentum=0.9)
        fresh.load_state_dict(copy.deepcopy(saved["model"]))
        fresh_opt.load_state_dict(copy.deepcopy(saved["opt"]))
        assert fresh["head"].weight is fresh["emb"].weight
        results.append([step(fresh, fresh_opt, device) for _ in range(2)])
    torch.testing.assert_close(torch.tensor(results[1]), torch.tensor(results[0]), rtol=1e-4,
                               atol=1e-5)


@pytest.mark.parametrize("make_other,want", [
    (lambda: torch.zeros(2, 3), True),
    (lambda: torch.zeros(2, 3, device=DEV), True),
    (lambda: torch.zeros(2, 3, device=DEV).t(), True),
    (lambda: torch.zeros(2, 3, dtype=torch.int64), True),
    (lambda: torch.zeros(2, 3).to_sparse(), False),
    (lambda: torch.zeros(2, 3, device="meta"), False),
])
def test_shallow_copy_compatibility_is_symmetric(make_other, want):
    # A dense device tensor is interchangeable with the dense tensors of the built-in backends,
    # as they are with each other; sparse and meta tensors are not.
    mine = torch.zeros(2, 3, device=DEV)
    assert torch._has_compatible_shallow_copy_type(mine, make_other()) is want
    assert torch._has_compatible_shallow_copy_type(make_other(), mine) is want
