# Type information for lurvo_record (Python 3).
from typing import Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple, overload

import numpy as np
import numpy.typing as npt

from lurvo_grab import Grabber

_Frame = npt.NDArray[np.uint16]

__all__ = ["record", "Recording", "Counts", "read", "CameraWriter", "ignore_file_size_signal",
           "write_description"]

class Counts(NamedTuple):
    frames: int
    failed: int
    bytes: int
    missed: int

def record(grabbers: Iterable[Grabber], folder: str, seconds: Optional[float] = ...,
           frames: Optional[int] = ..., rate: Optional[float] = ...,
           uri: str = ...) -> List[Counts]: ...

class Recording:
    @classmethod
    def start(cls, grabbers: Iterable[Grabber], folder: str, seconds: Optional[float] = ...,
              frames: Optional[int] = ..., rate: Optional[float] = ...,
              uri: str = ...) -> "Recording": ...
    @property
    def folder(self) -> str: ...
    @property
    def counts(self) -> List[Counts]: ...
    @property
    def seconds(self) -> float: ...
    @property
    def running(self) -> bool: ...
    @property
    def ended(self) -> Optional[str]: ...
    def stop(self) -> None: ...
    def wait(self, timeout: Optional[float] = ...) -> Optional[List[Counts]]: ...
    def __enter__(self) -> "Recording": ...
    def __exit__(self, *exc: object) -> None: ...

# A row of frames.csv: its columns, as the file's header names them.
class _Row(Tuple[Any, ...]):
    grab: Optional[int]
    file: Optional[str]
    page: Optional[int]
    start_unix_ns: int
    end_unix_ns: int
    outcome: str
    tick: Optional[int]

class _Frames:
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_Frame]: ...
    @overload
    def __getitem__(self, index: int) -> _Frame: ...
    @overload
    def __getitem__(self, index: slice) -> List[_Frame]: ...

class _Camera(NamedTuple):
    name: str
    rows: List[_Row]
    frames: _Frames

class _Recorded(List[_Camera]):
    description: Dict[str, Any]

def read(folder: str) -> _Recorded: ...

class CameraWriter:
    def __init__(self, folder: str, file_limit: int = ...) -> None: ...
    @property
    def bytes(self) -> int: ...
    def add(self, frame: _Frame, start_ns: int, end_ns: int, tick: Optional[int] = ...) -> None: ...
    def failed(self, error: BaseException, start_ns: int, end_ns: int,
               tick: Optional[int] = ...) -> None: ...
    def missed(self, tick: int, at_ns: int, outcome: str = ...) -> None: ...
    def close(self) -> None: ...

def ignore_file_size_signal() -> None: ...
def write_description(folder: str, description: Dict[str, Any]) -> None: ...
