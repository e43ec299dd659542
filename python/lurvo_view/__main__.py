import sys

from lurvo_camserver.options import module_program
from lurvo_view.cli import main

sys.exit(main(prog=module_program("lurvo_view")))
