"""A program on the "nyx" device, checked against PyTorch on the CPU."""

import sys

import torch

import lumo  # noqa: F401  (registers the "nyx" device)


def mlp(x, w1, b1, w2, b2):
    """A small network: two linear layers, ReLU, layer norm and a softmax."""
    h = torch.relu(x @ w1 + b1)
    h = torch.nn.functional.layer_norm(h, h.shape[-1:])
    return torch.softmax(h @ w2 + b2, dim=-1)


def main() -> int:
    print(f"nyx devices: {torch.nyx.device_count()}")
    torch.manual_seed(0)
    checks = []
    for dtype in (torch.float32, torch.float16, torch.int64, torch.bool):
        x = (torch.randn(64, 48) * 100).to(dtype)
        d = x.to("nyx")
        # Transposes, strided slices and dtype changes run the device's copy kernels.
        checks.append((f"{dtype} round trip", torch.equal(d.cpu(), x)))
        checks.append((f"{dtype} transpose",
                       torch.equal(d.t().contiguous().cpu(), x.t().contiguous())))
        checks.append((f"{dtype} slice", torch.equal(d[1:, ::3].cpu(), x[1:, ::3])))
        checks.append((f"{dtype} -> float64",
                       torch.equal(d.to(torch.float64).cpu(), x.to(torch.float64))))

    params = [torch.randn(32, 64), torch.randn(64), torch.randn(64, 10), torch.randn(10)]
    x = torch.randn(16, 32)
    want = mlp(x, *params)
    got = mlp(x.to("nyx"), *[p.to("nyx") for p in params]).cpu()
    checks.append(("mlp forward", torch.allclose(got, want, rtol=1e-4, atol=1e-5)))
    checks.append(("sum over rows", torch.allclose(got.sum(dim=1), torch.ones(16), atol=1e-5)))

    failed = [name for name, ok in checks if not ok]
    print(f"{len(checks) - len(failed)}/{len(checks)} device results equal the CPU's")
    for name in failed:
        print(f"  MISMATCH: {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
