// One error family for the whole program: a message and an optional cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

class Error {
 public:
  Error() : node_(std::make_shared<Node>()) {}
  explicit Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), nullptr})) {}

  // An error whose text is `text` and whose cause stays testable with Is (the text need not
  // contain the cause's).
  static Error WithCause(std::string text, const Error& cause) {
    Error e;
    e.node_ = std::make_shared<Node>(Node{std::move(text), cause.node_});
    return e;
  }
  // "<context>: <cause's text>", the cause chained.
  static Error Wrap(std::string_view context, const Error& cause) {
    return WithCause(std::string(context) + ": " + cause.message(), cause);
  }

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // Whether `target` (usually a sentinel) is this error or any of its causes.
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

// Whether err (or a cause of it) is the sentinel target.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(std::string_view context, const Error& cause) {
  return std::unexpected(Error::Wrap(context, cause));
}
inline Status Ok() { return {}; }

}  // namespace quorvane
