"""The README's "What works, and what does not yet": every program it says works runs on the device
and agrees with the CPU, and every one it says does not yet stops with the error it names. When
an operator is registered, the row that fails here is the README line to change."""

import copy
import io

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F
import torch.utils.checkpoint as checkpoint

DEV = "nyx"


def _ins(*shapes, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return [torch.randn(*s, generator=gen) for s in shapes]


def _idx(*values):
    return torch.tensor(values)


def _seeded(cls, *args):
    """A module made from seed 0: the same weights on the CPU and the device."""
    torch.manual_seed(0)
    return cls(*args)


# Programs the README says work: each takes its inputs on a device and returns tensors, which
# must match the same program on the CPU.
WORKS = {
    "mm": (lambda a, b: a @ b, ((3, 4), (4, 2))),
    "addmm": (lambda c, a, b: torch.addmm(c, a, b), ((3, 2), (3, 4), (4, 2))),
    "linear": (lambda x, w: F.linear(x, w), ((3, 4), (2, 4))),
    "conv1d": (lambda x, w: F.conv1d(x, w), ((1, 2, 6), (3, 2, 3))),
    "conv2d": (lambda x, w: F.conv2d(x, w), ((1, 2, 6, 6), (3, 2, 3, 3))),
    "conv_transpose2d": (lambda x, w: F.conv_transpose2d(x, w), ((1, 2, 4, 4), (2, 3, 3, 3))),
    "max_pool2d": (lambda x: F.max_pool2d(x, 2), ((1, 2, 6, 6),)),
    "adaptive_avg_pool2d": (lambda x: F.adaptive_avg_pool2d(x, 2), ((1, 2, 6, 6),)),
    "adaptive_max_pool2d": (lambda x: F.adaptive_max_pool2d(x, 2), ((1, 2, 6, 6),)),
    "layer_norm": (lambda x: F.layer_norm(x, (4,)), ((3, 4),)),
    "batch_norm": (lambda x: F.batch_norm(x, None, None, training=True), ((4, 3),)),
    "instance_norm": (lambda x: F.instance_norm(x), ((1, 2, 5),)),
    "softmax": (lambda x: (F.softmax(x, 1), F.log_softmax(x, 1)), ((3, 4),)),
    "activations": (lambda x: (F.relu(x), F.relu6(x), F.hardtanh(x), F.gelu(x), F.silu(x),
                               F.elu(x), F.selu(x), x.tanh(), x.sigmoid(), F.hardswish(x),
                               F.hardsigmoid(x)), ((3, 4),)),
    "arithmetic and comparisons": (lambda a, b: (a + b, a - b, a * b, a / b, a == b, a < b,
                                                 a <= b, a > b), ((3, 4), (3, 4))),
    "reductions": (lambda x: (x.sum(), x.mean(1), x.prod(), x.max(), x.amax(1), x.argmax(1),
                              torch.logsumexp(x, 1), x.var()), ((3, 4),)),
    "sort topk cumsum": (lambda x: (x.sort(1).values, x.topk(2).values, x.cumsum(1)), ((3, 4),)),
    "cat stack where clamp": (lambda a, b: (torch.cat([a, b]), torch.stack([a, b]),
                                            torch.where(a > 0, a, b), a.clamp(-0.5, 0.5),
                                            a.masked_fill(b > 0, 2.0)), ((3, 4), (3, 4))),
    "padding": (lambda x: (F.pad(x, (1, 2)), F.pad(x, (1, 1, 1, 1), mode="replicate"),
                           F.pad(x, (1, 1, 1, 1), mode="circular")), ((1, 2, 3, 3),)),
    "RNN with tanh": (lambda x: _seeded(nn.RNN, 4, 3, 2).to(x.device)(x), ((5, 2, 4),)),
}


@pytest.mark.parametrize("name", sorted(WORKS))
def test_what_the_readme_says_works(name):
    fn, shapes = WORKS[name]
    inputs = _ins(*shapes)
    expected = fn(*inputs)
    got = fn(*[x.to(DEV) for x in inputs])
    expected = expected if isinstance(expected, tuple) else (expected,)
    got = got if isinstance(got, tuple) else (got,)
    for e, g in zip(expected, got):
        torch.testing.assert_close(g.cpu(), e, rtol=1e-4, atol=1e-5)


def _train_step(model, optimizer_cls, inputs, **kw):
    """One SGD-like step on `model`: returns the updated parameters."""
    optimizer = optimizer_cls(model.parameters(), lr=0.1, **kw)
    model(inputs).sum().backward()
    optimizer.step()
    return [p.detach().cpu() for p in model.parameters()]


TRAINS = {
    "linear gelu layer norm, SGD": (lambda: nn.Sequential(nn.Linear(4, 4), nn.LayerNorm(4),
                                                          nn.GELU()), (3, 4), {}),
    "conv batch norm silu, SGD momentum": (lambda: nn.Sequential(nn.Conv2d(1, 2, 3),
                                                                 nn.BatchNorm2d(2), nn.SiLU()),
                                           (2, 1, 5, 5), {"momentum": 0.9}),
    "conv1d elu log_softmax": (lambda: nn.Sequential(nn.Conv1d(1, 2, 3), nn.ELU(),
                                                     nn.LogSoftmax(1)), (2, 1, 5), {}),
    "transposed conv, instance norm, adaptive avg pool": (
        lambda: nn.Sequential(nn.ConvTranspose2d(1, 2, 3), nn.InstanceNorm2d(2),
                              nn.AdaptiveAvgPool2d(2), nn.Softmax(1)), (2, 1, 4, 4), {}),
}


@pytest.mark.parametrize("name", sorted(TRAINS))
def test_what_the_readme_says_trains(name):
    make, shape, kw = TRAINS[name]
    torch.manual_seed(0)
    model = make()
    device_model = make()
    device_model.load_state_dict(model.state_dict())
    device_model.to(DEV)
    (inputs,) = _ins(shape)
    expected = _train_step(model, torch.optim.SGD, inputs, **kw)
    got = _train_step(device_model, torch.optim.SGD, inputs.to(DEV), **kw)
    for e, g in zip(expected, got):
        torch.testing.assert_close(g, e, rtol=1e-4, atol=1e-5)


def _backward(fn, *shapes):
    inputs = [x.to(DEV).requires_grad_() for x in _ins(*shapes)]
    fn(*inputs).sum().backward()


_TARGET = (0, 3, 2)  # a class index per row of a (3, 4) input


def _target():
    return torch.tensor(_TARGET, device=DEV)


def _optimizer(cls):
    model = nn.Linear(4, 2).to(DEV)
    _train_step(model, cls, torch.randn(3, 4, device=DEV))


def _clip():
    model = nn.Linear(4, 2).to(DEV)
    model(torch.randn(3, 4, device=DEV)).sum().backward()
    nn.utils.clip_grad_norm_(model.parameters(), 1.0)


def _assign(kind):
    x = torch.randn(3, 4, device=DEV)
    if kind == "mask":
        x[x > 0] = 0.0
    else:
        x[torch.tensor([0, 2], device=DEV)] = torch.ones(2, 4, device=DEV)


def _save():
    torch.save(torch.ones(2, device=DEV), io.BytesIO())


def _load():
    f = io.BytesIO()
    torch.save(torch.ones(2), f)
    f.seek(0)
    torch.load(f, map_location=DEV)


def _autocast():
    with torch.autocast(DEV):
        torch.ones(2, 2, device=DEV) @ torch.ones(2, 2, device=DEV)


def _checkpoint():
    x = torch.ones(3, device=DEV, requires_grad=True)
    checkpoint.checkpoint(lambda z: (z * 2).sin(), x, use_reentrant=False).sum().backward()


def _t(*shape):
    return torch.randn(*(shape or (3, 4)), device=DEV)


def _eval(module, *shape):
    """The module's forward on the device in eval mode, without autograd."""
    module = module.to(DEV).eval()
    with torch.no_grad():
        module(_t(*shape))


def _silu_penalty():
    """A gradient penalty through SiLU: the gradient's own backward."""
    model = nn.Sequential(nn.Linear(4, 4), nn.SiLU(), nn.Linear(4, 1)).to(DEV)
    x = _t().requires_grad_()
    (g,) = torch.autograd.grad(model(x).sum(), x, create_graph=True)
    (g ** 2).sum().backward()


def _probabilities():
    return torch.rand(3, 4, device=DEV)


# Programs the README says do not work yet, with the operator the error names (None: the
# error is not an unregistered operator, and its type is given instead).
NOT_YET = [
    ("bmm", lambda: torch.bmm(_t(2, 3, 4), _t(2, 4, 3)), "bmm.out"),
    ("baddbmm", lambda: torch.baddbmm(_t(2, 3, 3), _t(2, 3, 4), _t(2, 4, 3)), "baddbmm.out"),
    ("3-D @", lambda: _t(2, 3, 4) @ _t(2, 4, 3), "bmm.out"),
    ("4-D @", lambda: _t(1, 2, 3, 4) @ _t(1, 2, 4, 3), "bmm.out"),
    ("einsum", lambda: torch.einsum("bij,bjk->bik", _t(2, 3, 4), _t(2, 4, 3)), "bmm.out"),
    ("scaled_dot_product_attention",
     lambda: F.scaled_dot_product_attention(_t(1, 2, 3, 4), _t(1, 2, 3, 4), _t(1, 2, 3, 4)),
     "bmm.out"),
    ("MultiheadAttention",
     lambda: nn.MultiheadAttention(4, 2).to(DEV)(_t(3, 1, 4), _t(3, 1, 4), _t(3, 1, 4)),
     "bmm.out"),
    ("dot", lambda: _t(4) @ _t(4), "dot"),
    ("mv", lambda: _t(3, 4) @ _t(4), "addmv.out"),
    ("tril", lambda: torch.tril(_t(3, 3)), "tril.out"),
    ("triu", lambda: torch.triu(_t(3, 3)), "triu.out"),
    ("!=", lambda: _t() != 0, "ne.Scalar_out"),
    (">=", lambda: _t() >= 0, "ge.Scalar_out"),
    ("print", lambda: str(_t()), "ne.Scalar_out"),
    ("isfinite", lambda: torch.isfinite(_t()), "ne.Scalar_out"),
    ("allclose", lambda: torch.allclose(_t(), _t()), "ne.Scalar_out"),
    ("isclose", lambda: torch.isclose(_t(), _t()), "ne.Scalar_out"),
    ("x[mask]", lambda: (lambda x: x[x > 0])(_t()), "nonzero"),
    ("x[mask] = v", lambda: _assign("mask"), "_index_put_impl_"),
    ("x[idx] = v", lambda: _assign("index"), "_index_put_impl_"),
    ("nonzero", lambda: torch.nonzero(_t()), "nonzero"),
    ("masked_select", lambda: torch.masked_select(_t(), _t() > 0), "masked_select"),
    ("where(cond)", lambda: torch.where(_t() > 0), "nonzero"),
    ("index_add", lambda: _t().index_add(0, torch.tensor([0], device=DEV), _t(1, 4)),
     "index_add.out"),
    ("index_fill", lambda: _t().index_fill(0, torch.tensor([0], device=DEV), 1.0),
     "index_fill_.int_Scalar"),
    ("scatter_add", lambda: _t().scatter_add(1, torch.zeros(3, 1, dtype=torch.long, device=DEV),
                                             _t(3, 1)), "scatter_add.out"),
    ("take_along_dim", lambda: torch.take_along_dim(
        _t(), torch.zeros(3, 1, dtype=torch.long, device=DEV), 1), "remainder.Tensor_out"),
    ("repeat", lambda: _t().repeat(2, 1), "unfold"),
    ("tile", lambda: torch.tile(_t(), (2, 1)), "unfold"),
    ("InstanceNorm2d(affine=True)",
     lambda: nn.InstanceNorm2d(2, affine=True).to(DEV)(_t(1, 2, 4, 4)), "unfold"),
    ("InstanceNorm2d with running statistics",
     lambda: nn.InstanceNorm2d(2, track_running_stats=True).to(DEV)(_t(1, 2, 4, 4)), "unfold"),
    ("group_norm", lambda: F.group_norm(_t(2, 4, 3), 2), "var_mean.correction"),
    ("flip", lambda: torch.flip(_t(), [0]), "flip"),
    ("roll", lambda: torch.roll(_t(), 1, 0), "roll"),
    ("%", lambda: _t() % 2, "remainder.Tensor_out"),
    ("fmod", lambda: torch.fmod(_t(), 2), "fmod.Tensor_out"),
    ("isnan", lambda: torch.isnan(_t()), "isnan"),
    ("sign", lambda: _t().sign(), "sign.out"),
    ("round", lambda: _t().round(), "round.out"),
    ("log1p", lambda: _t().abs().log1p(), "log1p.out"),
    ("exp2", lambda: torch.exp2(_t()), "exp2.out"),
    ("atan2", lambda: torch.atan2(_t(), _t()), "atan2.out"),
    ("maximum", lambda: torch.maximum(_t(), _t()), "maximum.out"),
    ("minimum", lambda: torch.minimum(_t(), _t()), "minimum.out"),
    ("nan_to_num", lambda: _t().nan_to_num(), "nan_to_num.out"),
    ("logical_not", lambda: torch.logical_not(_t() > 0), "logical_not.out"),
    ("cumprod", lambda: torch.cumprod(_t(), 0), "cumprod.out"),
    ("cummax", lambda: torch.cummax(_t(), 0), "_cummax_helper"),
    ("median", lambda: _t().median(), "median"),
    ("unique", lambda: torch.unique(_t()), "_unique2"),
    ("sort(stable=True)", lambda: _t().sort(dim=1, stable=True), "sort.values_stable"),
    ("argsort(stable=True)", lambda: _t().argsort(dim=1, stable=True), "sort.values_stable"),
    ("searchsorted", lambda: torch.searchsorted(_t(4).sort().values, _t(3)), "searchsorted.Tensor"),
    ("count_nonzero", lambda: torch.count_nonzero(_t()), "count_nonzero.dim_IntList"),
    ("trace", lambda: torch.trace(_t(3, 3)), "trace"),
    ("std", lambda: _t().std(), "std.correction"),
    ("var_mean", lambda: torch.var_mean(_t()), "var_mean.correction"),
    ("norm", lambda: torch.norm(_t()), "norm.out"),
    ("linalg.vector_norm", lambda: torch.linalg.vector_norm(_t()), "linalg_vector_norm.out"),
    ("normalize", lambda: F.normalize(_t()), "norm.out"),
    ("cosine_similarity", lambda: F.cosine_similarity(_t(), _t()), "linalg_vector_norm.out"),
    ("avg_pool1d", lambda: F.avg_pool1d(_t(1, 2, 6), 2), "avg_pool2d.out"),
    ("avg_pool2d", lambda: F.avg_pool2d(_t(1, 2, 6, 6), 2), "avg_pool2d.out"),
    ("interpolate", lambda: F.interpolate(_t(1, 2, 3, 3), scale_factor=2),
     "upsample_nearest2d.out"),
    ("reflection pad", lambda: F.pad(_t(1, 2, 3, 3), (1, 1, 1, 1), mode="reflect"),
     "reflection_pad2d"),
    ("leaky_relu", lambda: F.leaky_relu(_t()), "leaky_relu.out"),
    ("softplus", lambda: F.softplus(_t()), "softplus.out"),
    ("mish", lambda: F.mish(_t()), "mish.out"),
    ("logsigmoid", lambda: F.logsigmoid(_t()), "log_sigmoid_forward"),
    ("prelu", lambda: F.prelu(_t(), torch.ones(1, device=DEV)), "_prelu_kernel"),
    ("glu", lambda: F.glu(_t()), "glu.out"),
    ("LSTM", lambda: _eval(nn.LSTM(4, 3), 2, 1, 4), "_thnn_fused_lstm_cell"),
    ("GRU", lambda: _eval(nn.GRU(4, 3), 2, 1, 4), "_thnn_fused_gru_cell"),
    ("LSTMCell", lambda: _eval(nn.LSTMCell(4, 3), 2, 4), "_thnn_fused_lstm_cell"),
    ("GRUCell", lambda: _eval(nn.GRUCell(4, 3), 2, 4), "_thnn_fused_gru_cell"),
    ("weight_norm", lambda: _eval(nn.utils.parametrizations.weight_norm(nn.Linear(4, 2)), 3, 4),
     "_weight_norm_interface"),
    ("linspace", lambda: torch.linspace(0, 1, 5, device=DEV), "linspace.out"),
    ("multinomial", lambda: torch.multinomial(torch.rand(3, device=DEV), 2), "multinomial"),
    ("randint", lambda: torch.randint(0, 5, (3,), device=DEV), "random_.from"),
    ("bernoulli", lambda: torch.bernoulli(torch.rand(3, device=DEV)), "bernoulli_.Tensor"),
    # training
    ("relu backward", lambda: _backward(torch.relu, (3, 4)), "threshold_backward.grad_input"),
    ("relu6 backward", lambda: _backward(F.relu6, (3, 4)), "hardtanh_backward"),
    ("hardtanh backward", lambda: _backward(F.hardtanh, (3, 4)), "hardtanh_backward"),
    ("tanh backward", lambda: _backward(torch.tanh, (3, 4)), "tanh_backward.grad_input"),
    ("sigmoid backward", lambda: _backward(torch.sigmoid, (3, 4)), "sigmoid_backward.grad_input"),
    ("hardswish backward", lambda: _backward(F.hardswish, (3, 4)), "hardswish_backward"),
    ("max_pool2d backward", lambda: _backward(lambda x: F.max_pool2d(x, 2), (1, 1, 4, 4)),
     "max_pool2d_with_indices_backward.grad_input"),
    ("adaptive_max_pool2d backward",
     lambda: _backward(lambda x: F.adaptive_max_pool2d(x, 2), (1, 1, 4, 4)),
     "adaptive_max_pool2d_backward.grad_input"),
    ("embedding backward", lambda: nn.Embedding(8, 4).to(DEV)(
        torch.tensor([1, 2], device=DEV)).sum().backward(), "embedding_dense_backward"),
    ("dropout in training", lambda: nn.Dropout(0.5).train()(_t()), "native_dropout"),
    ("hardsigmoid backward", lambda: _backward(F.hardsigmoid, (3, 4)),
     "hardsigmoid_backward.grad_input"),
    # the losses written out on the device, each through the backward it lacks
    ("log of clamp (clamp backward)",
     lambda: _backward(lambda x: x.softmax(1).clamp(min=1e-6).log(), (3, 4)), "ge.Scalar_out"),
    ("L1 loss (abs backward)", lambda: _backward(lambda a, b: (a - b).abs().mean(), (3, 4), (3, 4)),
     "sgn.out"),
    ("log_softmax gather (gather backward)",
     lambda: _backward(lambda x: -F.log_softmax(x, 1).gather(1, _target()[:, None]), (3, 4)),
     "scatter_add.out"),
    ("logp[arange, y] (x[idx] backward)",
     lambda: _backward(lambda x: -F.log_softmax(x, 1)[torch.arange(3, device=DEV), _target()],
                       (3, 4)), "_index_put_impl_"),
    ("index_select backward", lambda: _backward(lambda x: x.index_select(0, _target()), (4, 4)),
     "index_add.out"),
    ("cumsum backward", lambda: _backward(lambda x: x.cumsum(1), (3, 4)), "flip"),
    ("max() backward", lambda: _backward(lambda x: x.max(), (3, 4)), "isnan"),
    ("min() backward", lambda: _backward(lambda x: x.min(), (3, 4)), "isnan"),
    ("index_copy backward",
     lambda: _backward(lambda x, s: x.index_copy(0, torch.tensor([1, 0], device=DEV), s), (3, 4),
                       (2, 4)), "index_fill_.int_Scalar"),
    ("whole prod backward", lambda: _backward(lambda x: x.prod(), (3, 4)), "nonzero"),
    ("prod backward over a zero",
     lambda: _backward(lambda x: torch.cat([x, x[:, :1] * 0], 1).prod(1), (3, 4)), "cumprod.out"),
    ("replicate padding backward",
     lambda: _backward(lambda x: F.pad(x, (1, 1, 1, 1), mode="replicate"), (1, 2, 3, 3)),
     "replication_pad2d_backward"),
    ("cross_entropy", lambda: F.cross_entropy(_t(), torch.tensor([0, 1, 2], device=DEV)),
     "nll_loss_forward.output"),
    ("nll_loss", lambda: F.nll_loss(_t(), torch.tensor([0, 1, 2], device=DEV)),
     "nll_loss_forward.output"),
    ("mse_loss", lambda: F.mse_loss(_t(), _t()), "mse_loss.out"),
    ("binary_cross_entropy", lambda: F.binary_cross_entropy(_probabilities(), _probabilities()),
     "binary_cross_entropy"),
    ("binary_cross_entropy_with_logits",
     lambda: F.binary_cross_entropy_with_logits(_t(), _probabilities()), "log_sigmoid_forward"),
    ("smooth_l1_loss", lambda: F.smooth_l1_loss(_t(), _t()), "smooth_l1_loss.out"),
    ("huber_loss", lambda: F.huber_loss(_t(), _t()), "huber_loss"),
    ("kl_div", lambda: F.kl_div(F.log_softmax(_t(), 1), _probabilities(), reduction="batchmean"),
     "xlogy.OutTensor"),
    ("gradient penalty through SiLU", _silu_penalty, "sigmoid_backward.grad_input"),
    ("Adam", lambda: _optimizer(torch.optim.Adam), "lerp.Scalar_out"),
    ("AdamW", lambda: _optimizer(torch.optim.AdamW), "lerp.Scalar_out"),
    ("RMSprop", lambda: _optimizer(torch.optim.RMSprop), "addcmul.out"),
    ("Adagrad", lambda: _optimizer(torch.optim.Adagrad), "addcmul.out"),
    ("clip_grad_norm_", _clip, "linalg_vector_norm.out"),
    # around the model
    ("torch.save", _save, "set_.source_Storage"),
    ("torch.load to nyx", _load, "set_.source_Storage"),
    ("deepcopy of a tensor", lambda: copy.deepcopy(_t()), "set_.source_Storage"),
    ("deepcopy of a state_dict", lambda: copy.deepcopy(nn.Linear(4, 2).to(DEV).state_dict()),
     "set_.source_Storage"),
    ("deepcopy of a model with batch norm",
     lambda: copy.deepcopy(nn.Sequential(nn.Linear(4, 4), nn.BatchNorm1d(4)).to(DEV)),
     "set_.source_Storage"),
]


@pytest.mark.parametrize("name,program,operator", NOT_YET, ids=[row[0] for row in NOT_YET])
def test_what_the_readme_says_does_not_work_yet(name, program, operator):
    with pytest.raises(NotImplementedError, match=f"'aten::{operator}' with arguments from the "
                                                  "'nyx' backend"):
        program()


# The README's forms of those losses that train on the device, against the framework's own loss on
# the CPU: its value and its gradient.
LOSS_WORKAROUNDS = {
    "cross entropy, one-hot mask": (
        lambda x, t, y: -(F.log_softmax(x, 1) * (torch.arange(4, device=x.device) == y[:, None]))
        .sum(1).mean(),
        lambda x, t, y: F.cross_entropy(x, y)),
    "L1, where for abs": (lambda x, t, y: (lambda d: torch.where(d > 0, d, -d))(x - t).mean(),
                          lambda x, t, y: F.l1_loss(x, t)),
    "mean square": (lambda x, t, y: ((x - t) ** 2).mean(), lambda x, t, y: F.mse_loss(x, t)),
    "log, where for clamp": (
        lambda x, t, y: (lambda p: torch.where(p > 0.3, p, 0.3))(x.softmax(1)).log().sum(),
        lambda x, t, y: x.softmax(1).clamp(min=0.3).log().sum()),
}


@pytest.mark.parametrize("name", sorted(LOSS_WORKAROUNDS))
def test_the_loss_workarounds_the_readme_gives(name):
    workaround, loss = LOSS_WORKAROUNDS[name]
    x, t = _ins((3, 4), (3, 4), seed=1)
    y = torch.tensor(_TARGET)
    x_cpu = x.clone().requires_grad_()
    expected = loss(x_cpu, t, y)
    expected.backward()
    x_dev = x.to(DEV).requires_grad_()
    got = workaround(x_dev, t.to(DEV), y.to(DEV))
    got.backward()
    torch.testing.assert_close(got.detach().cpu(), expected.detach(), rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(x_dev.grad.cpu(), x_cpu.grad, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("layout", [
    lambda x: x.contiguous(memory_format=torch.channels_last),
    lambda x: x.permute(0, 2, 3, 1).contiguous().permute(0, 3, 1, 2),
], ids=["channels_last", "NHWC permuted to NCHW"])
def test_group_norm_of_a_channels_last_input_stops_at_a_view(layout):
    with pytest.raises(RuntimeError, match="view size is not compatible with input tensor's size "
                                           "and stride"):
        F.group_norm(layout(_t(2, 4, 3, 3)), 2)


def test_the_deepcopy_workarounds_the_readme_gives():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(4, 4), nn.BatchNorm1d(4))
    model(torch.randn(3, 4))  # running statistics of their own
    expected = {k: v.clone() for k, v in model.state_dict().items()}
    # deep-copied on the CPU, the copy moved to the device, and the model too
    twin = copy.deepcopy(model.cpu()).to(DEV)
    model.to(DEV)
    sd = model.state_dict()
    cloned = {k: v.clone() for k, v in sd.items()}
    # a module holding only parameters deep-copies on the device
    linear = copy.deepcopy(model[0])
    for copied in (twin.state_dict(), cloned, {"0." + k: v for k, v in linear.state_dict().items()}):
        for k, v in copied.items():
            assert v.device.type == DEV
            torch.testing.assert_close(v.cpu(), expected[k])
    # each copy is its own: changing the model leaves them as they were
    with torch.no_grad():
        for v in sd.values():
            v.add_(1)
    for copied in (twin.state_dict(), cloned, {"0." + k: v for k, v in linear.state_dict().items()}):
        for k, v in copied.items():
            torch.testing.assert_close(v.cpu(), expected[k])


@pytest.mark.parametrize("program", [_autocast, _checkpoint], ids=["autocast", "checkpoint"])
def test_amp_is_not_there_yet(program):
    assert not hasattr(torch.nyx, "get_amp_supported_dtype")
    with pytest.raises(AssertionError, match="Tried to use AMP with the `nyx` backend"):
        program()


def test_what_the_readme_says_about_save_and_compile():
    # The workaround for saving: a state dict on the CPU, loaded into a model on the device.
    model = nn.Linear(2, 2)
    f = io.BytesIO()
    torch.save(model.state_dict(), f)
    f.seek(0)
    device_model = nn.Linear(2, 2).to(DEV)
    device_model.load_state_dict(torch.load(f))
    torch.testing.assert_close(device_model.weight.cpu(), model.weight.detach())
    x = torch.randn(3, 4)
    compiled = torch.compile(lambda z: z * 2 + 1, backend="eager")
    torch.testing.assert_close(compiled(x.to(DEV)).cpu(), x * 2 + 1)
