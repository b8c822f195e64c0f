"""The fake executor (stand-in for executor.exe)."""
import sys

import service_commands

if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in ("install", "start", "stop", "uninstall", "status"):
        sys.exit(service_commands.main(sys.argv[1:]))
    print("usage: main.py install|start|stop|uninstall|status ...", file=sys.stderr)
    sys.exit(2)
