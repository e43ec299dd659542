# Type information for lurvo_grab.aio (Python 3).
import sys
from typing import Any, Awaitable, Generic, List, Union, overload

from lurvo_grab import _Frame, _Outcome, _Quiet, FrameStream, Grabber

if sys.version_info >= (3, 8):
    from typing import Literal
else:
    from typing_extensions import Literal

__all__ = ["grab", "result", "grab_all", "frames", "Frames"]

def result(grabber: Grabber, view: bool = ...) -> Awaitable[_Frame]: ...
def grab(grabber: Grabber, uri: str = ..., view: bool = ...) -> Awaitable[_Frame]: ...
def grab_all(grabbers: List[Grabber], uri: str = ...,
             view: bool = ...) -> Awaitable[List[Union[_Frame, Exception]]]: ...

class Frames(Generic[_Outcome]):
    stream: FrameStream[_Outcome]
    @overload
    def __init__(self: "Frames[_Frame]", grabber: Grabber, uri: str = ..., latest: bool = ...,
                 view: bool = ..., on_error: _Quiet = ...) -> None: ...
    @overload
    def __init__(self: "Frames[Union[_Frame, Exception]]", grabber: Grabber, uri: str,
                 latest: bool, view: bool, on_error: Literal["yield"]) -> None: ...
    @overload
    def __init__(self: "Frames[Union[_Frame, Exception]]", grabber: Grabber, uri: str = ...,
                 latest: bool = ..., view: bool = ..., *,
                 on_error: Literal["yield"]) -> None: ...
    def __aiter__(self) -> "Frames[_Outcome]": ...
    def __anext__(self) -> Awaitable[_Outcome]: ...
    def aclose(self) -> Awaitable[None]: ...
    def __aenter__(self) -> Awaitable["Frames[_Outcome]"]: ...
    def __aexit__(self, *exc: Any) -> Awaitable[bool]: ...

frames = Frames
