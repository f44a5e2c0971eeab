"""zek_add written as plain Python calls against the same host platform: the
reference for what the module's compiled call layer costs.

The function below is the module's kernel road step for step (the same
attribute reads, global look-ups, allocations, views, launch and wait, in the
same order), with its globals taken from the module itself by bind(zr), so
the two differ only in who makes the calls: the interpreter here, the
module's C++ there.  bench/run.py times it beside the module's zek_add.
"""

torch = cp = _NATIVE_LOADER = ZEKResult = None  # set by bind()


def bind(zr):
    """Reads the module's globals, as its functions do at call time."""
    global torch, cp, _NATIVE_LOADER, ZEKResult
    if zr is not None:
        torch, cp, _NATIVE_LOADER, ZEKResult = zr.torch, zr.cp, zr._NATIVE_LOADER, zr.ZEKResult


def _flat_float64(x):
    return x.double().resolve_neg().contiguous().view(-1)


def zek_add(x, y, return_zek=False):
    return_zek = bool(return_zek)
    x_is_zek = isinstance(x, ZEKResult)
    y_is_zek = isinstance(y, ZEKResult)
    if x_is_zek or y_is_zek or return_zek:
        raise NotImplementedError("only the kernel road is rendered")
    x_tensor = x.double()
    y_tensor = y.double()
    x_flat = _flat_float64(x_tensor)
    y_flat = _flat_float64(y_tensor)
    n = x_flat.numel()
    n_y = y_flat.numel()
    if n_y != n:
        raise ValueError(f"zek_add(): y has {n_y} elements but x has {n}")
    device = x_tensor.device
    out = torch.empty(n, dtype=torch.float64, device=device)
    out_err = torch.empty(n, dtype=torch.float64, device=device)
    kernel = _NATIVE_LOADER.get_kernel("zek_add_kernel")
    kernel.launch(cp.from_dlpack(x_flat), cp.from_dlpack(y_flat), cp.from_dlpack(out), cp.from_dlpack(out_err), n,
                  grid=((n + 256 - 1) // 256, 1, 1))
    cp.cuda.Stream.null.synchronize()
    original_shape = x_tensor.shape
    return (out + out_err).view(original_shape)
