"""Split-step Fourier solver for the Schrödinger–Poisson system on a periodic 3-D grid."""

from ._quvo import Config, Diagnostics, DiagnosticsSummary, Grid, Kernel, State

__all__ = ["Grid", "Config", "State", "Kernel", "Diagnostics", "DiagnosticsSummary"]
