#pragma once
// The handle through which a message reaches an open room connection.
#include <functional>
#include <string>

namespace zub {

/// Queues one text message on an open room connection; false when the outgoing queue is full or
/// closed. Must never block. A copy is taken under the lock of the state that holds it and
/// called after that lock is released, so it may outlive its connection: it then answers false.
using RoomSender = std::function<bool(std::string text)>;

}  // namespace zub
