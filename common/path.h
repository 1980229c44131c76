// A path text split at its last '/' into directory and file name.
#pragma once

#include <string>

namespace Vardent {

// "a/b/c" is directory "a/b" and file name "c"; "/c" is "/" and "c";
// "c" is "" and "c"; "a/b/" is "a/b" and "".
class Path {
 public:
  explicit Path(const std::string& path) : path_(path) {}

  std::string GetString() const { return path_; }
  Path GetDirectory() const;
  std::string GetFileName() const;

 private:
  std::string path_;
};

}  // namespace Vardent
