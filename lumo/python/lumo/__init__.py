"""The "nyx" device for PyTorch: importing this package loads liblumo and registers the device.

After `import lumo`, tensors move with `.to("nyx")` and the device module is `torch.nyx`.
"""

import atexit

import torch

# The binding module links liblumo; loading it runs the backend's registration.
from lumo import _C  # noqa: F401
from lumo import mira

torch._register_device_module("nyx", mira)
torch.utils.generate_methods_for_privateuse1_backend(for_storage=True)

# Before the interpreter finalizes: the autograd engine's device threads must have let go of the
# graph tasks they finished, whose saved Python objects they would otherwise release while the
# interpreter goes away (an abort at exit).
atexit.register(_C._await_autograd_workers)

__all__ = ["mira"]
