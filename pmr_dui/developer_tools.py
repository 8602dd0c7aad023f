
from collections import namedtuple

CodeStand = namedtuple("CodeStand", ["version", "commit", "modified", "source"],
                       module="pmr_dui.developer_tools")
