"""kovadb: an embedded vector database.

The native submodule ``kovadb.kovadb`` holds the whole API; this package re-exports it.
"""

from . import kovadb as _native
from .kovadb import *  # noqa: F401,F403

__all__ = list(_native.__all__)
