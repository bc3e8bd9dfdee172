"""Loaded by the worker processes of the tool's local cluster as they start
(a Dask preload): SIGINT and SIGTERM sent to the whole process group (Ctrl-C
at a terminal) are the driver's to handle, which cancels the tasks, removes
its temporary files and then stops the workers itself."""

import signal


def dask_setup(worker):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
