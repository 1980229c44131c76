// The visitor through which a message's typed values are delivered.
#pragma once

#include <string>

namespace Vardent {
class Error;
}

namespace Vardent::Trace {

// One operation per value type, in this order; implementations are never
// destroyed through this interface. long and long long stay distinct even
// where they have one size: a supplier calls the exact type's operation.
class Parser {
 public:
  virtual void Parse(bool value) = 0;
  virtual void Parse(signed char value) = 0;
  virtual void Parse(unsigned char value) = 0;
  virtual void Parse(short value) = 0;
  virtual void Parse(unsigned short value) = 0;
  virtual void Parse(int value) = 0;
  virtual void Parse(unsigned int value) = 0;
  virtual void Parse(long value) = 0;
  virtual void Parse(unsigned long value) = 0;
  virtual void Parse(long long value) = 0;
  virtual void Parse(unsigned long long value) = 0;
  virtual void Parse(float value) = 0;
  virtual void Parse(double value) = 0;
  virtual void Parse(const void* value) = 0;
  virtual void Parse(const Error& value) = 0;
  virtual void Parse(const std::string& value) = 0;
  virtual void SetPrintfMode() = 0;
  virtual void SetBraceMode() = 0;

 protected:
  ~Parser() = default;
};

}  // namespace Vardent::Trace
