// IUnknown, IClassFactory and the reference-owning ComPtr.
#pragma once

#include <atomic>
#include <utility>

#include "platform/com/types.h"

namespace com {

// Interfaces are abstract classes with no data and no virtual destructor, so that the
// vtable order is exactly the declared method order.
struct IUnknown {
  static constexpr IID iid = MakeGuid("00000000-0000-0000-C000-000000000046");
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  static constexpr IID iid = MakeGuid("00000001-0000-0000-C000-000000000046");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(int lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Owns one reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}  // NOLINT upcast only
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* Detach() { return std::exchange(p_, nullptr); }
  // Releases the current pointer first, for out parameters.
  T** operator&() {
    Reset();
    return &p_;
  }
  void** out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(U::iid, r.out());
    return r;
  }
  template <class U>
  HRESULT QueryInterface(ComPtr<U>& r) const {
    return p_ ? p_->QueryInterface(U::iid, r.out()) : E_POINTER;
  }

 private:
  T* p_ = nullptr;
};

// Reference counting and QueryInterface for an implementation of the interfaces Is...
// Use: class Foo final : public ComObject<Foo, IFoo, IDispatch> {...}; create with
// MakeObject<Foo>(args...), which returns a ComPtr<Foo> holding the only reference.
template <class Derived, class... Is>
class ComObject : public Is... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IUnknown::iid) {
      *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      (void)((Matches<Is>(riid) ? (*ppv = static_cast<Is*>(this), true) : false) || ...);
      if (!*ppv) {
        if (void* p = static_cast<Derived*>(this)->QueryExtra(riid)) *ppv = p;
      }
    }
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }
  // Override in Derived to answer further IIDs (e.g. IDispatch of a dual interface).
  void* QueryExtra(REFIID) { return nullptr; }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;

 private:
  // An interface answers its own IID and those of its bases, which it names with
  // `using BaseInterface = ...;` (IDispatch for a dual interface).
  template <class I>
  static bool Matches(REFIID riid) {
    if (riid == I::iid) return true;
    if constexpr (requires { typename I::BaseInterface; }) {
      return Matches<typename I::BaseInterface>(riid);
    } else {
      return false;
    }
  }
  template <class A, class...>
  struct Head {
    using type = A;
  };
  using First = typename Head<Is...>::type;
  std::atomic<ULONG> refs_{0};
};

template <class T, class... Args>
ComPtr<T> MakeObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));  // the one sanctioned new
}

}  // namespace com
