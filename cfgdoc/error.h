// The error value returned by fallible operations of cfgdoc and of the
// program: either "no error" or one message text. Callers test it plainly:
//
//   if (Error err = doc.LoadFile(path)) return err;
//
// The message of an error may be empty (a remote service can refuse with an
// empty message); presence is what counts, never the text.
#ifndef CFGDOC_ERROR_H_
#define CFGDOC_ERROR_H_

#include <string>
#include <utility>

namespace cfgdoc {

class Error {
 public:
  // No error.
  Error() = default;
  // An error carrying `message`.
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when an error is present.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

}  // namespace cfgdoc

#endif  // CFGDOC_ERROR_H_
