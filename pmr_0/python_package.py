"""The base library's interpreter side."""

DEBUG = 10
INFO = 20
WARNING = 30
ERROR = 40
CRITICAL = 50


def get_logger(name=None):
    """The facility's logger `name`, made on first use; the root logger for None or ""."""
    return _logger(name)
