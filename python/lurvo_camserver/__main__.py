"""python -m lurvo_camserver: the demo camera server."""
import sys

from lurvo_camserver.cli import main
from lurvo_camserver.options import module_program

sys.exit(main(prog=module_program("lurvo_camserver")))
