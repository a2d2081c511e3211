// Error values shared by every package.
//
// An Error carries its full message (area prefix included, wrapped causes already appended
// by the formatting that made it) and the chain of causes it wraps. Fixed sentinel errors
// (crypto's ErrMAC, the keychain's ErrNotFound, the vault's ErrOpDenied, ...) are compared by
// identity with Is(), through any depth of wrapping. Only the command entry prints errors.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnox {

class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string message);
  // A new error with the given message that wraps cause (the message already holds the
  // cause's text where the format put it).
  Error(std::string message, const Error& cause);
  // A new error with the given message that wraps several causes (a format with two %w).
  Error(std::string message, std::vector<Error> causes);

  const std::string& message() const { return rep_->message; }
  const char* what() const { return rep_->message.c_str(); }

  // The errors this one wraps directly.
  const std::vector<Error>& causes() const { return rep_->causes; }

  // Identity: two Error values are the same error when they share one origin.
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Rep> rep_;
};

// True when err is target or wraps target at any depth.
bool Is(const Error& err, const Error& target);

// An error whose text is prefix, ": " and the cause's text, still wrapping cause.
Error Wrap(std::string_view prefix, const Error& cause);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Ok() for a Status return.
inline Status Ok() { return {}; }

}  // namespace varnox
