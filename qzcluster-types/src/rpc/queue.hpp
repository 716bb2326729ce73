#pragma once
// What the server and the client share of gRPC's completion queues: every
// operation they start carries a tag that says what to do with its
// completion, and one thread per queue takes the completions and hands each
// to its tag.

#include <grpcpp/completion_queue.h>

namespace qz::types::rpc {

// One operation in flight on a queue: its completion comes back with this
// as the tag.
struct QueueTag {
  virtual void done(bool ok) = 0;

 protected:
  ~QueueTag() = default;
};

// A tag that calls a member function of the object it belongs to.
template <class T>
struct QueueStep final : QueueTag {
  QueueStep(T* owner, void (T::*on)(bool)) : owner(owner), on(on) {}
  void done(bool ok) override { (owner->*on)(ok); }

  T* owner;
  void (T::*on)(bool);
};

// Takes the completions of `queue` and hands each to its tag, until the
// queue is shut down and drained.
inline void serve_queue(grpc::CompletionQueue& queue) {
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) static_cast<QueueTag*>(tag)->done(ok);
}

}  // namespace qz::types::rpc
