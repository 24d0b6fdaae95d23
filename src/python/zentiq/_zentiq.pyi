from typing import Literal

import numpy as np
import numpy.typing as npt

LinkMode = Literal["all", "quad-center", "center-to-quad", "none"]
ArrayLayout = Literal["interleaved", "planar"]

class Limiter:
    def __init__(
        self,
        channels: int,
        sample_rate: int,
        threshold_db: float = 0.0,
        ceiling_db: float = 0.0,
        isp: bool = False,
        link: LinkMode = "quad-center",
    ) -> None: ...
    def process(
        self, x: npt.NDArray[np.float32], layout: ArrayLayout = "interleaved", in_place: bool = False
    ) -> npt.NDArray[np.float32]: ...
    def reset(self) -> None: ...
    @property
    def channels(self) -> int: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def latency(self) -> int: ...
    threshold_db: float
    ceiling_db: float
    isp: bool
    link: LinkMode
