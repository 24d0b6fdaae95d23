"""A LADSPA host in ctypes: loads the built zentiq.so as any host does and
runs one instance over planar float32 buffers, the ports found by their
names. The reference that the module's output is compared with."""

import ctypes

import numpy as np

_Handle = ctypes.c_void_p


class _Descriptor(ctypes.Structure):
    pass


_Descriptor._fields_ = [
    ("UniqueID", ctypes.c_ulong),
    ("Label", ctypes.c_char_p),
    ("Properties", ctypes.c_int),
    ("Name", ctypes.c_char_p),
    ("Maker", ctypes.c_char_p),
    ("Copyright", ctypes.c_char_p),
    ("PortCount", ctypes.c_ulong),
    ("PortDescriptors", ctypes.POINTER(ctypes.c_int)),
    ("PortNames", ctypes.POINTER(ctypes.c_char_p)),
    ("PortRangeHints", ctypes.c_void_p),
    ("ImplementationData", ctypes.c_void_p),
    ("instantiate", ctypes.CFUNCTYPE(_Handle, ctypes.POINTER(_Descriptor), ctypes.c_ulong)),
    ("connect_port", ctypes.CFUNCTYPE(None, _Handle, ctypes.c_ulong, ctypes.POINTER(ctypes.c_float))),
    ("activate", ctypes.CFUNCTYPE(None, _Handle)),
    ("run", ctypes.CFUNCTYPE(None, _Handle, ctypes.c_ulong)),
    ("run_adding", ctypes.c_void_p),
    ("set_run_adding_gain", ctypes.c_void_p),
    ("deactivate", ctypes.c_void_p),
    ("cleanup", ctypes.CFUNCTYPE(None, _Handle)),
]

_AUDIO = {
    1: ["Input", "Output"],
    2: ["Input (Left)", "Output (Left)", "Input (Right)", "Output (Right)"],
    6: [
        f"{d} ({c})"
        for c in ["Front Left", "Front Right", "Center", "LFE", "Back Left", "Back Right"]
        for d in ["Input", "Output"]
    ],
}
_CONTROL = 4  # LADSPA_PORT_CONTROL
_LINKS = {"all": 0, "quad-center": 1, "center-to-quad": 2, "none": 3}


class Plugin:
    """One instance of the plug-in for 1, 2 or 6 channels."""

    def __init__(self, path, channels, rate):
        self._lib = ctypes.CDLL(path, mode=ctypes.RTLD_LOCAL)
        entry = self._lib.ladspa_descriptor
        entry.restype = ctypes.POINTER(_Descriptor)
        entry.argtypes = [ctypes.c_ulong]
        self._d = entry({1: 0, 2: 1, 6: 2}[channels]).contents
        self._h = self._d.instantiate(ctypes.pointer(self._d), rate)
        assert self._h, "instantiate failed"
        self.channels = channels
        names = [self._d.PortNames[i].decode() for i in range(self._d.PortCount)]
        self._port = {n: i for i, n in enumerate(names)}
        self._controls = {}
        for i, name in enumerate(names):
            if self._d.PortDescriptors[i] & _CONTROL:
                value = (ctypes.c_float * 1)(1.0 if name == "Link Mode" else 0.0)
                self._controls[name] = value
                self._d.connect_port(self._h, self._port[name], value)
        self._d.activate(self._h)

    def __del__(self):
        if getattr(self, "_h", None):
            self._d.cleanup(self._h)

    def activate(self):
        self._d.activate(self._h)

    def set(self, threshold_db=None, ceiling_db=None, isp=None, link=None):
        for name, value in self._controls.items():
            if name.startswith("Threshold") and threshold_db is not None:
                value[0] = threshold_db
            elif name.startswith("Output") and ceiling_db is not None:
                value[0] = ceiling_db
            elif name == "Inter-Sample Peaks" and isp is not None:
                value[0] = 1.0 if isp else 0.0
            elif name == "Link Mode" and link is not None:
                value[0] = _LINKS[link]

    def run(self, planar, block=4096):
        """Runs (channels, frames) samples in blocks; returns the output."""
        x = np.ascontiguousarray(planar, dtype=np.float32)
        y = np.empty_like(x)
        ports = _AUDIO[self.channels]
        for start in range(0, x.shape[1], block):
            n = min(block, x.shape[1] - start)
            ins = np.ascontiguousarray(x[:, start : start + n])
            outs = np.empty_like(ins)
            for c in range(self.channels):
                ptr = ctypes.POINTER(ctypes.c_float)
                self._d.connect_port(self._h, self._port[ports[2 * c]], ins[c].ctypes.data_as(ptr))
                self._d.connect_port(self._h, self._port[ports[2 * c + 1]], outs[c].ctypes.data_as(ptr))
            self._d.run(self._h, n)
            y[:, start : start + n] = outs
        return y
