// Owning handle for one PyObject reference, so every early return drops
// what it holds and a function can hand the object on with release().
#pragma once

#include <Python.h>

#include <utility>

namespace zek {

class PyRef {
 public:
  PyRef() noexcept = default;

  // Takes over a new reference (what most C API calls return); null is kept
  // as null so the caller can test the result of the call it wraps.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }

  // Adds a reference to an object the caller only borrowed.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef dropped(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace zek
