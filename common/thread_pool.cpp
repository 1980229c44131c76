// Configuration of the thread pool module.
#include "common/thread_pool.h"

#include <cstdint>

#include "common/xmlloader.h"

namespace Vardent {

void ThreadPool::LoadConfiguration(const Xml::Section& section) {
  // Read aside so that a refused count never reaches the pool.
  uint64_t thread_count = 0;
  Xml::Parameter<uint64_t>("ThreadCount", &thread_count, Xml::CheckMin<uint64_t, 1>()).Do(section);
  SetThreadCount(thread_count);
}

}  // namespace Vardent
