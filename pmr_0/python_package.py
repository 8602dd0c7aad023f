"""The base library's interpreter side.

The body of the built-in package pmr_0 (host: pmr_0/python_package.cpp). The host puts in two
names before the body runs: Logger, the type of the facility's loggers, and _logger(name), which
gives the logger `name` ("" for the root logger). It adds the public names of the package's
modules after them.
"""

# Put in by the host.
Logger = globals()['Logger']
_logger = globals()['_logger']

DEBUG = 10
INFO = 20
WARNING = 30
ERROR = 40
CRITICAL = 50


def get_logger(name=None):
    """The facility's logger `name`, made on first use; the root logger for None or ""."""
    return _logger(name)
