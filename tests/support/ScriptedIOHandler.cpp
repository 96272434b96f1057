/*
 * Plays scripted queues in place of a socket: ReceiveInto uses up Input from the front, and
 * SendFrom uses up SendResults before it accepts bytes into Sends. Scripted errors are stored
 * through SharedStack, so a stack must exist by then.
 */
#include "tests/support/ScriptedIOHandler.h"

#include <algorithm>

#include "net/connection/NetConnectionException.h"
#include "net/sockets/NetStack.h"

std::string TScriptedIOHandler::AllSent() const {
  std::string all;
  for (const std::string& send : Sends) {
    all += send;
  }
  return all;
}

bool TScriptedIOHandler::ReadableWithin(std::int32_t /*Timeout*/) {
  if (!Connected) {
    throw ENetConnClosedGracefully();
  }
  return !Input.empty();
}

std::int32_t TScriptedIOHandler::ReceiveInto(void* Buffer, std::int32_t Length) {
  if (!Connected) {
    throw ENetClosedSocket();
  }
  Asked.push_back(Length);
  // Runs after the Connected check and before Input is looked at, so a step the hook adds is
  // handed out by this same receive.
  if (DuringReceive) {
    DuringReceive();
  }
  if (Input.empty()) {
    return 0;
  }
  TStep& step = Input.front();
  if (step.Result <= 0) {
    // Copied, because pop_front destroys the step that the reference names.
    const TStep taken = step;
    Input.pop_front();
    if (taken.Result < 0) {
      SharedStack->SetLastPlatformError(taken.Error);
    }
    return taken.Result;
  }
  // A receive smaller than the step takes its front; the rest is the next receive.
  const auto n = std::min(Length, static_cast<std::int32_t>(step.Bytes.size()));
  step.Bytes.copy(static_cast<char*>(Buffer), static_cast<std::size_t>(n));
  step.Bytes.erase(0, static_cast<std::size_t>(n));
  // Result follows the remaining size: "hello" read with Length 2 gives "he" and leaves "llo" with
  // Result 3.
  step.Result = static_cast<std::int32_t>(step.Bytes.size());
  if (step.Bytes.empty()) {
    Input.pop_front();
  }
  return n;
}

std::int32_t TScriptedIOHandler::SendFrom(const void* Buffer, std::int32_t Length) {
  if (!Connected) {
    throw ENetClosedSocket();
  }
  // A scripted result takes no bytes, so nothing is added to Sends.
  if (!SendResults.empty()) {
    const TStep step = SendResults.front();
    SendResults.pop_front();
    if (step.Result < 0) {
      SharedStack->SetLastPlatformError(step.Error);
    }
    return step.Result;
  }
  const std::int32_t n = std::min(Length, MaxPerSend);
  Sends.emplace_back(static_cast<const char*>(Buffer), static_cast<std::size_t>(n));
  return n;
}
