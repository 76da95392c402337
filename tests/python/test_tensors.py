"""Allocation, views, resizing and scalar reads of "nyx" tensors, checked against CPU."""

import pytest
import torch

import lumo  # noqa: F401

DEV = "nyx"


def storage_bytes(t: torch.Tensor) -> int:
    return t.untyped_storage().nbytes()


def geometry(t: torch.Tensor):
    return tuple(t.shape), t.stride(), t.storage_offset()


# ---- factories -----------------------------------------------------------------------------


@pytest.mark.parametrize("sizes", [(), (0,), (2, 0, 3), (3, 4)])
def test_empty_is_contiguous_with_exact_storage(sizes):
    t = torch.empty(sizes, device=DEV)
    assert t.device.type == DEV
    assert t.dtype == torch.get_default_dtype()
    assert geometry(t) == geometry(torch.empty(sizes))
    numel = 1
    for s in sizes:
        numel *= s
    assert storage_bytes(t) == numel * t.element_size()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"size": (2, -1)}, "Trying to create tensor with negative dimension -1: [2, -1]"),
        ({"size": (2,), "pin_memory": True}, "Only dense CPU tensors can be pinned"),
        (
            {"size": (2,), "dtype": torch.complex64},
            "Complex dtypes are not supported on the nyx device (got torch.complex64)",
        ),
        (
            {"size": (2,), "dtype": torch.complex128},
            "Complex dtypes are not supported on the nyx device (got torch.complex128)",
        ),
        (
            {"size": (2, 3, 4), "memory_format": torch.channels_last},
            "required rank 4 tensor to use channels_last format",
        ),
    ],
)
def test_empty_refuses(kwargs, message):
    with pytest.raises(RuntimeError) as error:
        torch.empty(kwargs.pop("size"), device=DEV, **kwargs)
    assert message in str(error.value)


@pytest.mark.parametrize("size, memory_format", [((1, 2, 3, 4), torch.channels_last),
                                                 ((1, 2, 3, 4, 5), torch.channels_last_3d)])
def test_empty_takes_the_frameworks_memory_formats(size, memory_format):
    t = torch.empty(size, device=DEV, memory_format=memory_format)
    assert t.stride() == torch.empty(size, memory_format=memory_format).stride()
    assert t.is_contiguous(memory_format=memory_format)


@pytest.mark.parametrize(
    "sizes, strides, nbytes", [((2, 3), (1, 2), 24), ((2, 2), (0, 1), 8), ((2, 0), (5, 1), 0)]
)
def test_empty_strided_allocates_what_the_strides_need(sizes, strides, nbytes):
    t = torch.empty_strided(sizes, strides, device=DEV)
    assert t.shape == sizes and t.stride() == strides
    assert storage_bytes(t) == nbytes


def test_empty_strided_refuses_negative_strides():
    with pytest.raises(RuntimeError, match="Negative strides are not supported"):
        torch.empty_strided((2, 2), (-1, 1), device=DEV)


# ---- views ---------------------------------------------------------------------------------

VIEWS = [
    ("view", lambda t: t.view(3, -1)),
    ("view_flat", lambda t: t.view(-1)),
    ("reshape", lambda t: t.reshape(6)),
    ("unsqueeze_last", lambda t: t.unsqueeze(-1)),
    ("unsqueeze_first", lambda t: t.unsqueeze(0)),
    ("unsqueeze_of_transpose", lambda t: t.t().unsqueeze(1)),
    ("squeeze_all", lambda t: t.view(1, 2, 1, 3).squeeze()),
    ("squeeze_dim_kept", lambda t: t.squeeze(1)),
    ("squeeze_dim_dropped", lambda t: t.view(2, 1, 3).squeeze(-2)),
    ("as_strided_offset", lambda t: t.as_strided((2, 2), (1, 2), 1)),
    ("as_strided_keeps_offset", lambda t: t[1].as_strided((2,), (1,))),
    ("select_scalar", lambda t: t[1, 2].unsqueeze(0).squeeze(0)),
    # the strides are the caller's, not recomputed from the self's (a stepped view read whole)
    ("reshape_alias_strides", lambda t: torch.ops.aten._reshape_alias(t[:, ::2], [4], [1])),
    ("reshape_alias_of_offset", lambda t: torch.ops.aten._reshape_alias(t[1], [3, 1], [1, 3])),
]


@pytest.mark.parametrize("name, fn", VIEWS, ids=[v[0] for v in VIEWS])
def test_views_share_storage_with_cpu_geometry(name, fn):
    base = torch.arange(6.0).view(2, 3)
    dev = base.to(DEV)
    view = fn(dev)
    assert geometry(view) == geometry(fn(base))
    assert view.untyped_storage().data_ptr() == dev.untyped_storage().data_ptr()
    if view.is_contiguous():
        assert torch.equal(view.cpu(), fn(base))


def test_view_of_transposed_tensor_needs_reshape():
    t = torch.empty(3, 2, device=DEV).t()
    with pytest.raises(RuntimeError, match="view size is not compatible"):
        t.view(6)


def test_views_refuse_out_of_range():
    t = torch.empty(2, 3, device=DEV)
    with pytest.raises(RuntimeError, match="out of bounds for storage"):
        t.as_strided((7,), (1,))
    with pytest.raises(IndexError):
        t.unsqueeze(3)
    with pytest.raises(IndexError):
        t.squeeze(2)


def test_as_strided_in_place_changes_self():
    t = torch.arange(6.0).to(DEV)
    t.as_strided_((2, 2), (2, 1), 2)
    assert geometry(t) == ((2, 2), (2, 1), 2)
    assert torch.equal(t.cpu(), torch.tensor([[2.0, 3.0], [4.0, 5.0]]))


def test_flatten_dense_tensors_of_one_tensor():
    t = torch.arange(6.0).view(2, 3)
    flat = torch._utils._flatten_dense_tensors([t.to(DEV)])
    assert torch.equal(flat.cpu(), t.flatten())


def test_flatten_dense_tensors_copies_a_strided_tensor():
    t = torch.arange(6.0).view(2, 3)
    flat = torch._utils._flatten_dense_tensors([t.to(DEV).t()])
    assert torch.equal(flat.cpu(), t.t().flatten())


# ---- resizing ------------------------------------------------------------------------------


def test_resize_grows_and_keeps_the_old_values():
    x = torch.randn(2, 3)
    t = x.to(DEV)
    t.resize_(4, 4)
    assert geometry(t) == ((4, 4), (4, 1), 0)
    assert storage_bytes(t) == 64
    assert torch.equal(t.cpu().flatten()[:6], x.flatten())


def test_resize_never_shrinks_storage():
    x = torch.randn(6)
    t = x.to(DEV)
    t.resize_(2)
    assert storage_bytes(t) == 24
    t.resize_(6)
    assert torch.equal(t.cpu(), x)


def test_resize_of_an_offset_view_grows_the_shared_storage():
    base = torch.arange(4.0).to(DEV)
    view = base[2:]
    view.resize_(3)
    assert storage_bytes(base) == 20
    assert torch.equal(view.cpu()[:2], torch.tensor([2.0, 3.0]))


def test_resize_from_an_empty_storage():
    t = torch.empty(0, device=DEV)
    t.resize_(3)
    t.copy_(torch.tensor([1.0, 2.0, 3.0]))
    assert torch.equal(t.cpu(), torch.tensor([1.0, 2.0, 3.0]))
    t.resize_(0, 5)
    assert t.shape == (0, 5) and storage_bytes(t) == 12


def test_failed_growth_leaves_the_tensor_unchanged():
    x = torch.randn(4)
    t = x.to(DEV)
    with pytest.raises(RuntimeError):
        t.resize_(1 << 40)  # far beyond any device allocation
    assert geometry(t) == ((4,), (1,), 0)
    assert torch.equal(t.cpu(), x)


def test_resize_refuses_negative_sizes():
    with pytest.raises(RuntimeError, match=r"negative dimension -2: \[3, -2\]"):
        torch.empty(2, device=DEV).resize_(3, -2)


@pytest.mark.parametrize("restride", [
    pytest.param(lambda t: t.resize_(2, 3, 4, memory_format=torch.contiguous_format), id="resize_"),
    pytest.param(lambda t: t.resize_as_(torch.empty(2, 3, 4), memory_format=torch.preserve_format),
                 id="resize_as_"),
])
def test_restriding_at_the_same_size_reserves_the_bytes(restride):
    """An expanded tensor holds one element; laid out dense again at its size it needs them all
    before anything is written."""
    t = torch.zeros(1, device=DEV).expand(2, 3, 4)
    restride(t)
    assert geometry(t) == ((2, 3, 4), (12, 4, 1), 0)
    assert storage_bytes(t) == 96
    t.fill_(2.0)
    assert torch.equal(t.cpu(), torch.full((2, 3, 4), 2.0))


def test_resize_as_takes_the_template_sizes():
    t = torch.empty(2, device=DEV)
    t.resize_as_(torch.empty(3, 5))
    assert geometry(t) == ((3, 5), (5, 1), 0)
    # A memory format restrides as the CPU does; preserve takes the template's.
    template = torch.empty(2, 3, 4, 5).contiguous(memory_format=torch.channels_last)
    t.resize_as_(template, memory_format=torch.preserve_format)
    want = torch.empty(0).resize_as_(template, memory_format=torch.preserve_format)
    assert t.stride() == want.stride()


# ---- scalars -------------------------------------------------------------------------------

SCALAR_DTYPES = [
    torch.float32, torch.float16, torch.bfloat16, torch.float64, torch.uint8, torch.int8,
    torch.int16, torch.int32, torch.int64, torch.bool,
]


@pytest.mark.parametrize("dtype", SCALAR_DTYPES, ids=str)
def test_item_reads_the_element_the_framework_sees(dtype):
    x = (torch.randn(5, 7) * 50).to(dtype)
    dev = x.to(DEV)
    for i, j in [(0, 0), (2, 3), (6, 4)]:
        value = dev.t()[i, j].item()
        assert value == x.t()[i, j].item()
        assert type(value) is type(x.t()[i, j].item())
    assert dev.view(-1)[-1].item() == x.view(-1)[-1].item()


def test_item_of_an_empty_tensor_fails():
    with pytest.raises(RuntimeError, match="0 elements cannot be converted to Scalar"):
        torch.ops.aten._local_scalar_dense(torch.empty(0, device=DEV))


@pytest.mark.parametrize("dtype, name", [(torch.float8_e4m3fn, "Float8_e4m3fn"),
                                         (torch.float8_e5m2, "Float8_e5m2")])
def test_a_dtype_without_kernels_is_refused_by_its_name(dtype, name):
    # The conversion is the device's own work; the refusal names the dtype as the framework does.
    with pytest.raises(RuntimeError, match=f"scalar type {name}$"):
        torch.zeros(3, device=DEV).to(dtype)
