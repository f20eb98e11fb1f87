"""Builds raw DLPack capsules that claim to live on another device (no such memory is
ever touched: the data pointer is a dummy), to check the module's device checks."""

import ctypes

import numpy as np


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    pass


DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p),
                            ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor)))]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

_keep_alive = []  # the structures must outlive the capsules that point to them

CUDA = 2


def device_capsule(shape, dtype, device_type=CUDA, device_id=0):
    """A "dltensor" capsule describing a C-contiguous array on the given device."""
    dt = np.dtype(dtype)
    code = {"f": 2, "u": 1, "i": 0}[dt.kind]
    shape_arr = (ctypes.c_int64 * len(shape))(*shape)
    managed = DLManagedTensor()
    managed.dl_tensor.data = ctypes.c_void_p(0x1000)
    managed.dl_tensor.device = DLDevice(device_type, device_id)
    managed.dl_tensor.ndim = len(shape)
    managed.dl_tensor.dtype = DLDataType(code, dt.itemsize * 8, 1)
    managed.dl_tensor.shape = shape_arr
    managed.dl_tensor.strides = None
    managed.dl_tensor.byte_offset = 0
    _keep_alive.append((managed, shape_arr))
    return _capsule_new(ctypes.addressof(managed), b"dltensor", None)
