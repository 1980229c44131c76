// The application over a compile-time list of modules: build, configure, start, stop.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "common/application.h"
#include "xml/section.h"

namespace Vardent {

// Type list cells; a list ends with TL<NullType, NullType>.
struct NullType {};
template <class Head, class Tail>
struct TL {};

namespace internal {
template <class... Types>
struct MakeTypeList {
  using Type = TL<NullType, NullType>;
};
template <class... Rest>
struct MakeTypeList<NullType, Rest...> {
  using Type = TL<NullType, NullType>;
};
template <class Head, class... Rest>
struct MakeTypeList<Head, Rest...> {
  using Type = TL<Head, typename MakeTypeList<Rest...>::Type>;
};
}  // namespace internal

// The list written flat, optionally closed by NullType.
template <class... Types>
using TypeList = typename internal::MakeTypeList<Types...>::Type;

// One object that holds every module of the list as a base part: bases are
// built in list order and destroyed in reverse.
template <class List>
class GenerateHierarchy;
template <>
class GenerateHierarchy<TL<NullType, NullType>> {};
template <class Head, class Tail>
class GenerateHierarchy<TL<Head, Tail>> : public Head, public GenerateHierarchy<Tail> {};

namespace internal {

using ModuleStep = void (*)();

template <class M>
constexpr ModuleStep StartOf() {
  if constexpr (requires(M & module) { module.Start(); }) {
    return [] { M::Instance()->Start(); };
  } else {
    return nullptr;
  }
}

template <class M>
constexpr ModuleStep ChainStartedOf() {
  if constexpr (requires(M & module) { module.OnChainStarted(); }) {
    return [] { M::Instance()->OnChainStarted(); };
  } else {
    return nullptr;
  }
}

template <class M>
constexpr ModuleStep StopOf() {
  if constexpr (requires(M & module) { module.Stop(); }) {
    return [] { M::Instance()->Stop(); };
  } else {
    return nullptr;
  }
}

// Start, OnChainStarted and Stop of each module in list order; null where a
// module has none.
template <class... Modules>
struct StepTable {
  static constexpr std::array<ModuleStep, sizeof...(Modules)> kStarts{StartOf<Modules>()...};
  static constexpr std::array<ModuleStep, sizeof...(Modules)> kChainStarts{
      ChainStartedOf<Modules>()...};
  static constexpr std::array<ModuleStep, sizeof...(Modules)> kStops{StopOf<Modules>()...};
};

template <class List, class... Done>
struct MakeStepTable;
template <class... Done>
struct MakeStepTable<TL<NullType, NullType>, Done...> {
  using Type = StepTable<Done...>;
};
template <class Head, class Tail, class... Done>
struct MakeStepTable<TL<Head, Tail>, Done...> : MakeStepTable<Tail, Done..., Head> {};

template <class List>
struct ModuleSteps;
template <>
struct ModuleSteps<TL<NullType, NullType>> {
  static void Load(const Xml::Section&) {}
  static void Update(const Xml::Section&) {}
};
template <class Head, class Tail>
struct ModuleSteps<TL<Head, Tail>> {
  static void Load(const Xml::Section& section) {
    Head::Instance()->LoadConfiguration(section);
    ModuleSteps<Tail>::Load(section);
  }
  static void Update(const Xml::Section& section) {
    Head::Instance()->UpdateConfiguration(section);
    ModuleSteps<Tail>::Update(section);
  }
};

// Marks the modules as running. Its destruction stops, in reverse order,
// exactly the modules the chain has passed, so a failed start stops only
// those before the failing one and nothing is stopped twice.
class StartedModules {
 public:
  explicit StartedModules(const ModuleStep* stops) : stops_(stops) {}
  StartedModules(const StartedModules&) = delete;
  StartedModules& operator=(const StartedModules&) = delete;
  ~StartedModules() {
    for (size_t i = passed_; i > 0; --i) {
      if (stops_[i - 1] != nullptr) stops_[i - 1]();
    }
  }

  void Passed(size_t count) { passed_ = count; }

 private:
  const ModuleStep* stops_;  // static table, one entry per module
  size_t passed_ = 0;
};

}  // namespace internal

template <class List>
class ApplicationT : public Application {
 public:
  ApplicationT() : Application(&GetApplicationInfo) {}
  // Stops the modules if they run, then destroys them in reverse order.
  ~ApplicationT() override { set_.reset(); }

  void CreateModules() override {
    set_.reset();
    auto set = std::make_unique<ModuleSet>();
    set->modules = std::make_unique<GenerateHierarchy<List>>();
    set_ = std::move(set);
  }

  void LoadModulesConfiguration() override {
    const std::shared_ptr<Xml::Section> section = GetConfigSection();
    internal::ModuleSteps<List>::Load(*section);
  }

  void UpdateModulesConfiguration() override {
    const std::shared_ptr<Xml::Section> section = GetConfigSection();
    internal::ModuleSteps<List>::Update(*section);
  }

  void StartModules(int /*count*/, char** /*arguments*/) override {
    using Steps = typename internal::MakeStepTable<List>::Type;
    auto started = std::make_unique<internal::StartedModules>(Steps::kStops.data());
    for (size_t i = 0; i < Steps::kStarts.size(); ++i) {
      if (Steps::kStarts[i] != nullptr) Steps::kStarts[i]();
      started->Passed(i + 1);
    }
    // A failure here stops every module, as they have all started.
    for (const internal::ModuleStep step : Steps::kChainStarts) {
      if (step != nullptr) step();
    }
    set_->started = std::move(started);
  }

  void StopModules() override {
    if (set_) set_->started.reset();
  }

 private:
  struct ModuleSet {
    // Declared so that the marker goes first: stop, then destroy.
    std::unique_ptr<GenerateHierarchy<List>> modules;
    std::unique_ptr<internal::StartedModules> started;
  };

  std::unique_ptr<ModuleSet> set_;
};

}  // namespace Vardent
