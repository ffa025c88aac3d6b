"""Vantrel: the Python face of the native trading core."""
import _vantrel
from _vantrel import *  # noqa: F401,F403

__all__ = list(_vantrel.__all__)
__doc__ = _vantrel.__doc__
