#pragma once
// The exception every error record of the plug-in ends in. Header-only, so a
// host compiled apart from the library can catch it and read its text.

#include <exception>
#include <string>
#include <utility>

class ZQException : public std::exception {
 public:
  explicit ZQException(std::string text) : text_(std::move(text)) {}
  ~ZQException() override = default;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};
