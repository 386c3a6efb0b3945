// KeyPair's key-text and secret-key export methods (key_io.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvix::py {

PyMethodDef* keypair_methods() noexcept;

}  // namespace korvix::py
