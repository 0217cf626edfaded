// Owning handles for the library's reference-counted objects and buffers (internal).
#pragma once

#include <signal/signal_protocol.h>

#include "base/base64.h"

namespace velmo::signal {

// Owns one reference to a library object and drops it with signal_type_unref on destruction or
// reset; it cannot be copied. out() drops the current reference first, so reusing a Ref as a
// creation target never keeps an earlier object alive.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) signal_type_unref(reinterpret_cast<signal_type_base*>(p_));
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A library buffer, wiped when freed since most of ours hold key material.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(signal_buffer* b) : b_(b) {}
  ~Buffer() { reset(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  signal_buffer* get() const { return b_; }
  signal_buffer** out() {
    reset();
    return &b_;
  }
  Bytes bytes() const {
    if (!b_) return {};
    const uint8_t* d = signal_buffer_const_data(b_);
    return Bytes(d, d + signal_buffer_len(b_));
  }
  // Hands the buffer over without wiping it; the receiver then owns it and must free it.
  signal_buffer* release() {
    signal_buffer* b = b_;
    b_ = nullptr;
    return b;
  }
  void reset() {
    if (b_) signal_buffer_bzero_free(b_);
    b_ = nullptr;
  }

 private:
  signal_buffer* b_ = nullptr;
};

// Copies `b` into a new library buffer. A null result means allocation failed, which callers turn
// into SG_ERR_NOMEM.
inline signal_buffer* newBuffer(const Bytes& b) { return signal_buffer_create(b.data(), b.size()); }

}  // namespace velmo::signal
