import sys

from lurvo_camserver.options import module_program
from lurvo_record.cli import main

sys.exit(main(prog=module_program("lurvo_record")))
