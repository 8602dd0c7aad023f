"""The code stand as the inspector's namespace shows it: a named tuple of its four fields.

Host: pmr_dui/developer_tools.cpp, which runs this as the module pmr_dui.developer_tools; it
puts in no names.
"""

from collections import namedtuple

CodeStand = namedtuple("CodeStand", ["version", "commit", "modified", "source"],
                       module="pmr_dui.developer_tools")
