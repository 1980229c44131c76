// The base of every module: its published instance and its configuration entry points.
#pragma once

#include <atomic>

namespace Vardent {

namespace Xml {
class Section;
}

// Derive module T from Module<T>. While a T exists, Module<T>::Instance() is
// its address on every thread; modules reach one another only this way. One T
// at a time: a second one would take over the pointer.
//
// Besides this base the module chain expects of a module a constructor
// without arguments and, optionally, Start() and Stop() without arguments
// or result, which it calls by the module's own type. Start may throw an
// Error; Stop and the destructor must not fail.
//
// Optionally also OnChainStarted(), called in list order once every module
// has started: a module that takes work from outside the process (the
// connection manager) takes it from there on, so nothing arrives before
// the modules later in the list are ready for it. It may throw an Error,
// which stops every module.
template <class T>
class Module {
 public:
  // The published module, or null while none exists.
  static T* Instance() {
    Module* const module = instance_.load();
    // Converted on reading: the T part is complete by the time anyone uses it.
    return module == nullptr ? nullptr : static_cast<T*>(module);
  }

  // Called once, before any module starts, with the service section; reads
  // every parameter of the module from its own elements below it.
  virtual void LoadConfiguration(Xml::Section const& /*section*/) {}
  // Called on every SIGHUP with the freshly read service section; re-reads the
  // parameters that may change while running. A module whose parameters may
  // all change lets LoadConfiguration call it.
  virtual void UpdateConfiguration(Xml::Section const& /*section*/) {}

  // Clears the pointer as the last step of the module's destruction, and when
  // the module's constructor fails.
  virtual ~Module() { instance_.store(nullptr); }

  Module(Module const&) = delete;
  Module& operator=(Module const&) = delete;

 protected:
  // Published before the body of T's constructor runs.
  Module() { instance_.store(this); }

 private:
  // Written only on the main thread, while the module chain builds and
  // destroys the modules; read on any thread. Sequentially consistent.
  inline static std::atomic<Module*> instance_{nullptr};
};

}  // namespace Vardent
