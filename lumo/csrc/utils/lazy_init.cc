#include "utils/lazy_init.h"

#include <Python.h>
#include <pybind11/gil.h>
#include <torch/csrc/Exceptions.h>

#include <atomic>
#include <mutex>

#include "core/mira/mira_functions.h"

namespace torch {
namespace mira {
namespace utils {
namespace {

std::atomic<bool> s_run_yet{false};

// The interpreter lock alone does not serialise first calls: the interpreter hands it to other
// threads while `_lazy_init` runs Python code. This lock does, and it is waited for without the
// interpreter lock so that the thread inside can keep running Python.
std::mutex& init_mutex() {
  static std::mutex instance;
  return instance;
}

void LockWithoutGil(std::unique_lock<std::mutex>& lock) {
  if (PyGILState_Check()) {
    pybind11::gil_scoped_release no_gil;
    lock.lock();
  } else {
    lock.lock();
  }
}

}  // namespace

void mira_lazy_init() {
  // A process without an interpreter (a C++ test) has no Python package to initialise.
  if (s_run_yet.load() || !Py_IsInitialized()) return;
  std::unique_lock<std::mutex> lock(init_mutex(), std::defer_lock);
  LockWithoutGil(lock);
  pybind11::gil_scoped_acquire gil;
  if (s_run_yet.load()) return;
  PyObject* module = PyImport_ImportModule("lumo.mira");
  if (module == nullptr) throw python_error();
  PyObject* result = PyObject_CallMethod(module, "_lazy_init", nullptr);
  if (result == nullptr) {
    Py_DECREF(module);
    throw python_error();
  }
  s_run_yet.store(true);
  Py_DECREF(result);
  Py_DECREF(module);
}

void maybe_initialize_mira(const c10::Device& device) {
  if (is_mira(device)) mira_lazy_init();
}

}  // namespace utils
}  // namespace mira
}  // namespace torch
