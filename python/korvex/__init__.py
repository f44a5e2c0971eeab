"""korvex: float64 arithmetic for PyTorch that keeps its rounding errors.

The extension module lives in ``korvex.zek_runtime``.
"""
