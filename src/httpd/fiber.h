// Handlers of the loop server run on fibers. A fiber exists only while its connection has a
// request in hand, so an idle keep-alive connection holds no stack. Code below a handler that
// waits on a socket asks CurrentFiber(): on a fiber it suspends the fiber alone (its loop
// thread serves the other connections meanwhile); on a plain thread it blocks as before.
//
// A fiber never leaves its loop's thread. It must not hold a mutex across Wait: another fiber
// of the same thread could then block the thread on it for good.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>

namespace varnox::httpd {

class Fiber;

// The fiber running on this thread now; null on a plain thread and between fibers.
Fiber* CurrentFiber();

class Fiber {
 public:
  Fiber(std::shared_ptr<boost::asio::io_context> ioc, boost::asio::yield_context& yield)
      : ioc_(std::move(ioc)), yield_(yield) {}
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  boost::asio::io_context& ioc() const { return *ioc_; }
  // The loop's context, for objects that may outlive the loop's thread (they keep it).
  const std::shared_ptr<boost::asio::io_context>& shared_ioc() const { return ioc_; }

  // Runs op(yield): an asynchronous operation of this fiber's loop that resumes the fiber when
  // it completes. Whatever runs on the thread meanwhile sees no current fiber.
  template <class Op>
  decltype(auto) Wait(Op&& op) {
    Leave away(this);
    return op(yield_);
  }

  // Makes f the current fiber for the scope (f null: none).
  class Scope {
   public:
    explicit Scope(Fiber* f);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Fiber* prev_;
  };

 private:
  struct Leave {
    explicit Leave(Fiber* f);
    ~Leave();
    Fiber* f;
  };
  std::shared_ptr<boost::asio::io_context> ioc_;
  boost::asio::yield_context& yield_;
};

}  // namespace varnox::httpd
