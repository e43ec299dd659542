"""The ways a user starts lurvo's programs, as argv lists, and the name
each way should give the program in its usage line and messages."""
import os
import sys

# What the command pip makes for an entry point does: its own name as
# argv[0], then the function.
CONSOLE_SCRIPT = "import sys; sys.argv[0] = %r; from %s import main; sys.exit(main())"


def ways_to_start(module, command):
    """[(argv, name)]: python -m module, and the command (an entry point:
    module.cli's main) as installed."""
    return [
        ([sys.executable, "-m", module], os.path.basename(sys.executable) + " -m " + module),
        ([sys.executable, "-c", CONSOLE_SCRIPT % (os.path.join("/usr/local/bin", command),
                                                  module + ".cli")], command),
    ]
