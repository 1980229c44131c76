// Splitting a path at its last '/'.
#include "common/path.h"

namespace Vardent {

namespace {
// Cuts the text at its last '/', which belongs to neither part.
constexpr char kSeparator = '/';
constexpr char kRoot[] = "/";
}  // namespace

Path Path::GetDirectory() const {
  const size_t last = path_.rfind(kSeparator);
  if (last == std::string::npos) return Path(std::string());
  // Keeps the root: "/name" would otherwise give an empty directory, as "name" does.
  if (last == 0) return Path(kRoot);
  return Path(path_.substr(0, last));
}

std::string Path::GetFileName() const {
  const size_t last = path_.rfind(kSeparator);
  if (last == std::string::npos) return path_;
  return path_.substr(last + 1);
}

}  // namespace Vardent
