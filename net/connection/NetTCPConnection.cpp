#include "net/connection/NetTCPConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "net/connection/NetRFCReply.h"
#include "net/sockets/NetAntiFreezeBase.h"
#include "net/sockets/NetSocketHandle.h"
#include "net/sockets/NetStack.h"
#include "platform/FileStream.h"
#include "platform/SysUtils.h"

namespace {

// The most that ReadToStream sets aside in its stream ahead of the bytes it reads.
constexpr std::int32_t kMaxPresize = 1 << 20;

std::int32_t ClampToInt32(std::int64_t AValue) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      AValue, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Life cycle and references

TNetTCPConnection::TNetTCPConnection(TComponent* AOwner)
    : TNetComponent(AOwner),
      FGreeting(std::make_unique<TNetRFCReply>()),
      FLastReply(std::make_unique<TNetRFCReply>()),
      FReceiveChunk(std::make_unique<TNetSimpleBuffer>()),
      FInBuffer(std::make_unique<TNetManagedBuffer>()) {
  FInBuffer->OnBytesRemoved = [this](TNetSimpleBuffer* /*Sender*/, std::int64_t AByteCount) {
    AddWork(TWorkMode::wmRead, ClampToInt32(AByteCount));
  };
}

TNetTCPConnection::~TNetTCPConnection() {
  try {
    DropSocket();
  } catch (...) {
    // A destructor must not raise; an intercept or transport failing to close is dropped.
  }
  std::scoped_lock lock(FHandlerLock);
  FOwnedIOHandler.reset();
  if (FIOHandler != nullptr) {
    FIOHandler->RemoveFreeNotification(this);
    FIOHandler = nullptr;
  }
  if (FIntercept != nullptr) {
    FIntercept->RemoveFreeNotification(this);
    FIntercept = nullptr;
  }
}

void TNetTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  TNetComponent::Notification(AComponent, AOperation);
  if (AOperation != TOperation::opRemove) {
    return;
  }
  if (AComponent == FIOHandler) {
    FIOHandler = nullptr;
    FSocketHandler = nullptr;
    if (FOwnedIOHandler.get() == AComponent) {
      // Destroyed behind our back; never free it a second time.
      (void)FOwnedIOHandler.release();
    }
  }
  if (AComponent == FIntercept) {
    FIntercept = nullptr;
  }
}

void TNetTCPConnection::SetIntercept(TNetConnectionIntercept* AValue) {
  if (AValue == FIntercept) {
    return;
  }
  if (FIntercept != nullptr) {
    FIntercept->RemoveFreeNotification(this);
  }
  FIntercept = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

void TNetTCPConnection::SetIOHandler(TNetIOHandler* AValue) {
  std::scoped_lock lock(FHandlerLock);
  if (AValue == FIOHandler) {
    return;  // setting the same handler again must not free an owned one
  }
  if (FIOHandler != nullptr) {
    FIOHandler->RemoveFreeNotification(this);
  }
  FOwnedIOHandler.reset();
  // Any other kind of handler leaves no socket handler behind: a stale one would point at
  // the previous transport.
  FSocketHandler = AValue != nullptr ? AValue->AsSocketHandler() : nullptr;
  FIOHandler = AValue;
  if (AValue != nullptr) {
    AValue->FreeNotification(this);
  }
}

void TNetTCPConnection::SetOwnedIOHandler(std::unique_ptr<TNetIOHandler> AValue) {
  std::scoped_lock lock(FHandlerLock);
  SetIOHandler(AValue.get());
  FOwnedIOHandler = std::move(AValue);
}

// ---------------------------------------------------------------------------------------
// State

void TNetTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) {
    OnDisconnected(this);
  }
}

void TNetTCPConnection::ResetInput() {
  FInBuffer->Clear();
  FPeerClosed = false;
}

void TNetTCPConnection::CheckDisconnected(bool ARaiseIfDisconnected, bool AIgnoreBuffer) {
  bool disconnected;
  if (FPeerClosed || FIOHandler == nullptr) {
    if (FIOHandler != nullptr && FIOHandler->HandlerConnected()) {
      DropSocket();
      ReportStatus(TNetStatus::hsDisconnected);
      NotifyDisconnected();
    }
    disconnected = FIOHandler != nullptr;
  } else {
    disconnected = !FIOHandler->HandlerConnected();
  }
  if (disconnected && ARaiseIfDisconnected && (FInBuffer->DataSize() == 0 || AIgnoreBuffer)) {
    throw ENetConnClosedGracefully();
  }
}

bool TNetTCPConnection::IsConnected() {
  CheckDisconnected(false, false);
  return FIOHandler != nullptr && FIOHandler->HandlerConnected();
}

void TNetTCPConnection::PollDisconnect(bool ARaiseIfDisconnected) {
  ReceiveMore(ARaiseIfDisconnected, 1, false);
}

void TNetTCPConnection::DropSocket() {
  std::scoped_lock lock(FHandlerLock);
  if (FIOHandler == nullptr) {
    return;
  }
  FPeerClosed = true;
  if (FIntercept != nullptr) {
    FIntercept->DetachConnection();
  }
  FIOHandler->CloseHandler();
}

void TNetTCPConnection::AbortConnection() {
  {
    std::scoped_lock lock(FHandlerLock);
    if (FIOHandler != nullptr) {
      if (TNetSocketHandle* binding = FIOHandler->SocketBinding()) {
        binding->AbortDescriptor();
      }
    }
  }
  DiscardWrites();
  CloseConnection();
}

void TNetTCPConnection::OpenIOHandler() {
  std::scoped_lock lock(FHandlerLock);
  if (FIOHandler != nullptr) {
    FIOHandler->OpenHandler();
  }
}

void TNetTCPConnection::CloseConnection() {
  ReportStatus(TNetStatus::hsDisconnecting);
  DropSocket();
  {
    std::scoped_lock lock(FHandlerLock);
    if (FOwnedIOHandler != nullptr) {
      // Its destruction notifies us, which clears FIOHandler.
      FOwnedIOHandler.reset();
    }
  }
  NotifyDisconnected();
  ReportStatus(TNetStatus::hsDisconnected);
}

// ---------------------------------------------------------------------------------------
// Receiving

std::int32_t TNetTCPConnection::ReceiveMore(bool ARaiseIfDisconnected, std::int32_t ATimeout,
                                            bool ARaiseOnTimeout) {
  if (ATimeout == NetUseReadTimeout) {
    ATimeout = ReadTimeout == 0 ? NetWaitForever : ReadTimeout;
  }
  CheckDisconnected(ARaiseIfDisconnected, false);
  if (!IsConnected()) {
    if (ARaiseIfDisconnected) {
      throw ENetNotConnected();
    }
    return 0;
  }
  std::int32_t n;
  do {
    n = 0;
    bool ready = false;
    if (RecvBufferSize > 0) {
      const std::int32_t ask =
          FReceivesInBulk ? RecvBufferSize : std::min(RecvBufferSize, NetFirstReceiveSize);
      FReceiveChunk->SetSize(ask);
      // The transport tries the receive before it waits, where it can: bytes already there
      // cost no readiness wait.
      ready = FIOHandler->ReceiveWithin(FReceiveChunk->Memory(), ask, ATimeout, n);
      if (ready && n == ask) {
        FReceivesInBulk = true;
      }
    } else {
      ready = FIOHandler->ReadableWithin(ATimeout);
    }
    if (!ready) {
      if (!FIOHandler->HandlerConnected()) {
        // The transport was closed under the wait (from another thread): that is the end
        // of the connection, not a time-out.
        CheckDisconnected(ARaiseIfDisconnected, false);
        return 0;
      }
      if (ARaiseOnTimeout) {
        throw ENetReadTimeout();
      }
      return -1;
    }
    if (RecvBufferSize <= 0 && ARaiseIfDisconnected) {
      throw ENetNotConnected();
    }
    // Only a close is recorded: a receive that got bytes must not wipe the mark that a close
    // from another thread has just set.
    if (n == 0) {
      FPeerClosed = true;
    }
    if (n == -1) {
      if (SharedStack->CheckSocketResult(n, {WSAESHUTDOWN, WSAECONNABORTED})) {
        const std::int32_t error = TNetStack::RecentError();
        n = 0;
        DropSocket();
        if (FInBuffer->DataSize() == 0) {
          SharedStack->RaisePlatformError(error);
        }
      }
    }
    if (n > 0) {
      FReceiveChunk->SetSize(n);
      if (FIntercept != nullptr) {
        FReceiveChunk->SetPosition(0);
        FIntercept->FilterReceived(*FReceiveChunk);
        n = ClampToInt32(FReceiveChunk->Size());
      }
      if (ASCIIFilter) {
        char* data = FReceiveChunk->Memory();
        for (std::int32_t i = 0; i < n; ++i) {
          data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) & 0x7F);
        }
      }
      if (n > 0) {
        FInBuffer->Append(FReceiveChunk->Memory(), n);
      }
    }
    CheckDisconnected(ARaiseIfDisconnected, false);
  } while (n == 0 && IsConnected());
  return n;
}

std::string TNetTCPConnection::TooLongLine(std::int32_t AMaxLength) {
  if (MaxLineAction == TNetMaxLineAction::maException) {
    throw ENetReadLnMaxLineLengthExceeded();
  }
  FLastLineSplit = true;
  return FInBuffer->ExtractText(AMaxLength);
}

std::string TNetTCPConnection::ReadLine(const std::string& ATerminator, std::int32_t ATimeout,
                                        std::int32_t AMaxLength) {
  if (AMaxLength == -1) {
    AMaxLength = MaxLineLength;
  }
  const std::string terminator = ATerminator.empty() ? std::string("\n") : ATerminator;
  const std::size_t termLength = terminator.size();
  FLastLineSplit = false;
  FLastLineIncomplete = false;
  // Bytes before this offset of InBuffer are known not to start a terminator; InBuffer only
  // grows at its end while we wait, so they need not be searched again.
  std::size_t searchFrom = 0;
  for (;;) {
    const std::string_view data(FInBuffer->DataStart(),
                                static_cast<std::size_t>(FInBuffer->DataSize()));
    std::size_t pos;
    if (termLength == 1) {
      const void* hit = data.empty() ? nullptr
                                     : std::memchr(data.data() + searchFrom, terminator[0],
                                                   data.size() - searchFrom);
      pos = hit == nullptr ? std::string_view::npos
                           : static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
    } else {
      pos = data.find(terminator, searchFrom);
    }
    if (pos != std::string_view::npos) {
      // pos is 0-based: the number of bytes before the terminator.
      if (AMaxLength > 0 && pos > static_cast<std::size_t>(AMaxLength)) {
        return TooLongLine(AMaxLength);
      }
      std::string line = FInBuffer->ExtractText(static_cast<std::int64_t>(pos + termLength));
      line.resize(pos);
      if (terminator == "\n" && !line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return line;
    }
    // No terminator yet: the line is surely too long once more than AMaxLength bytes come
    // before any place where a terminator could still begin. The last termLength - 1 bytes
    // may be the start of one that arrives split, so they do not count (with LF, nothing).
    if (AMaxLength > 0 && data.size() > static_cast<std::size_t>(AMaxLength) + (termLength - 1)) {
      return TooLongLine(AMaxLength);
    }
    searchFrom = data.size() >= termLength ? data.size() - (termLength - 1) : 0;
    CheckDisconnected(true, true);
    const std::int32_t received = ReceiveMore(true, ATimeout, ATimeout == NetUseReadTimeout);
    if (received <= 0) {
      // The peer closed (0), or a time-out given by the caller expired (-1): the partial line
      // stays buffered for a later read.
      FLastLineIncomplete = true;
      return {};
    }
  }
}

std::string TNetTCPConnection::ReadNonEmptyLine(std::int32_t ATries) {
  for (std::int32_t i = 0; ATries < 0 || i < ATries; ++i) {
    std::string line = Trim(ReadLine("\n", NetUseReadTimeout, -1));
    if (!line.empty()) {
      return line;
    }
  }
  return {};
}

void TNetTCPConnection::ReadBytes(void* ABuffer, std::int32_t ACount) {
  if (ACount <= 0 || ABuffer == nullptr) {
    return;
  }
  while (FInBuffer->DataSize() < ACount) {
    ReceiveMore(true, NetUseReadTimeout, true);
    CheckDisconnected(true, true);
  }
  std::memcpy(ABuffer, FInBuffer->DataStart(), static_cast<std::size_t>(ACount));
  FInBuffer->RemoveBytes(ACount);
}

std::int32_t TNetTCPConnection::ReadInt32(bool AConvert) {
  std::uint32_t value = 0;
  ReadBytes(&value, 4);
  if (AConvert) {
    value = SharedStack->NetToHostLong(value);
  }
  return static_cast<std::int32_t>(value);
}

void TNetTCPConnection::ReadToStream(TStream& AStream, std::int64_t ACount, bool AUntilClose) {
  if (ACount == -1 && !AUntilClose) {
    ACount = ReadInt32(true);
  }
  if (ACount >= 0) {
    // Pre-sizing only spares the stream regrowing while the bytes come. The count is the
    // peer's word, so a huge one must not make us allocate (and zero) that much memory
    // before a single byte has arrived: beyond kMaxPresize the stream grows as it fills.
    const std::int64_t position = AStream.Position();
    AStream.SetSize(position + std::min<std::int64_t>(ACount, kMaxPresize));
    AStream.SetPosition(position);
  }
  // Read to the close, there is no count to stop at: a body of any length goes through.
  std::int64_t remaining = AUntilClose ? -1 : ACount;
  // A stream sized ahead of what arrived is cut back to its position.
  auto cutStream = [&] {
    const std::int64_t position = AStream.Position();
    if (AStream.Size() > position) {
      AStream.SetSize(position);
    }
  };
  try {
    WorkBracket(TWorkMode::wmRead, AUntilClose ? 0 : ClampToInt32(ACount), [&] {
      // The bytes go to the stream as each receive brings them, straight from InBuffer, so
      // the memory the read takes is one receive's whatever the count.
      while (remaining != 0) {
        if (FInBuffer->DataSize() == 0) {
          if (AUntilClose) {
            if (!IsConnected()) {
              break;
            }
            try {
              ReceiveMore(true, NetUseReadTimeout, true);
            } catch (const ENetConnClosedGracefully&) {
              // The close ends the body; what came before it is in InBuffer.
            }
          } else {
            ReceiveMore(true, NetUseReadTimeout, true);
            if (FInBuffer->DataSize() == 0) {
              CheckDisconnected(true, true);
            }
          }
          continue;
        }
        std::int64_t n = FInBuffer->DataSize();
        if (remaining > 0) {
          n = std::min(n, remaining);
          remaining -= n;
        }
        AStream.WriteBuffer(FInBuffer->DataStart(), n);
        FInBuffer->RemoveBytes(n);
      }
    });
  } catch (...) {
    cutStream();
    throw;
  }
  cutStream();
}

std::string TNetTCPConnection::TakeAvailable() {
  if (IsConnected()) {
    ReceiveMore(false, NetUseReadTimeout, true);
  }
  return FInBuffer->ExtractText(FInBuffer->DataSize());
}

std::string TNetTCPConnection::ReadAll() {
  std::string result;
  WorkBracket(TWorkMode::wmRead, 0, [&] {
    while (IsConnected()) {
      result += TakeAvailable();
    }
  });
  return result;
}

void TNetTCPConnection::ReadLinesUntil(TNetLinesDest ADest, std::int32_t& VLineCount,
                                       const std::string& ADelimiter, bool ADotStuffed) {
  VLineCount = 0;
  WorkBracket(TWorkMode::wmRead, 0, [&] {
    for (;;) {
      std::string line = ReadLine("\n", NetUseReadTimeout, -1);
      if (line == ADelimiter) {
        break;
      }
      if (ADotStuffed && line.size() >= 2 && line[0] == '.' && line[1] == '.') {
        line.erase(0, 1);
      }
      ++VLineCount;
      if (ADest.List() != nullptr) {
        ADest.List()->Add(line);
      } else if (ADest.Stream() != nullptr) {
        line += "\r\n";
        ADest.Stream()->WriteString(line);
      } else if (ADest.Other() != nullptr) {
        throw ENetObjectTypeNotSupported();
      }
    }
  });
}

void TNetTCPConnection::ReadLinesUntil(TNetLinesDest ADest, const std::string& ADelimiter,
                                       bool ADotStuffed) {
  std::int32_t lineCount = 0;
  ReadLinesUntil(ADest, lineCount, ADelimiter, ADotStuffed);
}

// ---------------------------------------------------------------------------------------
// Writing

void TNetTCPConnection::WriteBytes(const void* ABuffer, std::int32_t ACount, bool ANow) {
  if (ACount <= 0 || ABuffer == nullptr) {
    return;
  }
  CheckDisconnected(true, true);
  if (!IsConnected()) {
    throw ENetNotConnected();
  }
  if (FOutBuffer != nullptr && !ANow) {
    FOutBuffer->Append(ABuffer, ACount);
    if (FOutBufferThreshold > 0 && FOutBuffer->Size() >= FOutBufferThreshold) {
      FlushWrites(FOutBufferThreshold);
    }
    return;
  }
  // Only an intercept may change what goes out; without one the caller's bytes are sent
  // as they are, with no copy.
  const char* data = static_cast<const char*>(ABuffer);
  std::unique_ptr<TNetSimpleBuffer> copy;
  if (FIntercept != nullptr) {
    copy = std::make_unique<TNetSimpleBuffer>();
    copy->WriteBuffer(ABuffer, ACount);
    copy->SetPosition(0);
    FIntercept->FilterOutgoing(*copy);
    ACount = ClampToInt32(copy->Size());
    data = copy->Memory();
  }
  std::int32_t position = 0;
  while (position < ACount) {
    if (FIOHandler == nullptr) {
      throw ENetNotConnected();  // dropped and released while we were sending
    }
    const std::int32_t sent = FIOHandler->SendFrom(data + position, ACount - position);
    // A failed send's error is taken before anything else runs: the anti-freeze step hands
    // window messages to the application, which may leave another last error behind.
    std::int32_t droppedError = 0;
    if (sent == -1 &&
        SharedStack->CheckSocketResult(sent, {WSAESHUTDOWN, WSAECONNABORTED, WSAECONNRESET})) {
      droppedError = TNetStack::RecentError();
    }
    TNetAntiFreezeBase::AntiFreezeStep(false, false);
    if (sent == 0) {
      FPeerClosed = true;  // never cleared here: see ReceiveMore
    }
    CheckDisconnected(true, false);
    if (droppedError != 0) {
      DropSocket();
      SharedStack->RaisePlatformError(droppedError);
    }
    AddWork(TWorkMode::wmWrite, sent);
    position += sent;
  }
}

void TNetTCPConnection::WriteText(const std::string& AText) {
  if (!AText.empty()) {
    WriteBytes(AText.data(), ClampToInt32(static_cast<std::int64_t>(AText.size())), false);
  }
}

void TNetTCPConnection::WriteLine(const std::string& AText) {
  WriteText(AText + "\r\n");
}

void TNetTCPConnection::WriteInt32(std::int32_t AValue, bool AConvert) {
  auto value = static_cast<std::uint32_t>(AValue);
  if (AConvert) {
    value = SharedStack->HostToNetLong(value);
  }
  WriteBytes(&value, 4, false);
}

void TNetTCPConnection::WriteFromStream(TStream& AStream, bool AFromStart, bool AWithCount,
                                        std::int32_t ASize) {
  if (AFromStart) {
    AStream.SetPosition(0);
  }
  const std::int64_t start = AStream.Position();
  const std::int64_t end = ASize == 0 ? AStream.Size() : start + ASize;
  const std::int32_t total = ClampToInt32(end - start);
  if (AWithCount) {
    WriteInt32(total, true);
  }
  WorkBracket(TWorkMode::wmWrite, total, [&] {
    std::vector<char> scratch(static_cast<std::size_t>(std::max(SendBufferSize, 1)));
    const auto scratchSize = static_cast<std::int64_t>(scratch.size());
    for (;;) {
      const std::int64_t n = std::min(end - AStream.Position(), scratchSize);
      if (n <= 0) {
        break;
      }
      const std::int64_t got = AStream.Read(scratch.data(), n);
      if (got <= 0) {
        throw ENetNoDataToRead();
      }
      WriteBytes(scratch.data(), static_cast<std::int32_t>(got), false);
    }
  });
}

std::int32_t TNetTCPConnection::WriteFileContents(const std::string& AFileName,
                                                  bool AAllowWholeFileSend) {
  if (!RegularFileExists(AFileName)) {
    throw ENetFileNotFound(AFileName);
  }
  // The whole-file send goes straight to the socket, so it must not overtake bytes that
  // write buffering still holds: with gathered bytes the file is gathered behind them.
  const bool gathered = FOutBuffer != nullptr && FOutBuffer->Size() > 0;
  TNetSocketHandle* binding = FIOHandler != nullptr ? FIOHandler->SocketBinding() : nullptr;
  if (FileTransmitHook != nullptr && FIntercept == nullptr && AAllowWholeFileSend &&
      FSocketHandler != nullptr && binding != nullptr && !gathered) {
    // Through the handle, which refuses once it is closed (by any thread).
    return ClampToInt32(binding->TransmitFile(AFileName));
  }
  TReadFileStream file(AFileName);
  WriteFromStream(file, true, false, 0);
  return ClampToInt32(file.Size());
}

void TNetTCPConnection::WriteDotStuffedLines(const TStringList& ALines) {
  for (const std::string& line : ALines.Lines()) {
    WriteLine(line == "." ? std::string("..") : line);
  }
  WriteLine(".");
}

void TNetTCPConnection::WriteReply(const TNetRFCReply& AReply) {
  if (AReply.HasReply()) {
    WriteText(AReply.FormatReply());
  }
}

void TNetTCPConnection::StartWriteBuffering(std::int32_t AThreshold) {
  FOutBuffer = std::make_unique<TNetSimpleBuffer>();
  FOutBufferThreshold = AThreshold;
}

void TNetTCPConnection::FlushWrites(std::int32_t ACount) {
  if (FOutBuffer == nullptr || FOutBuffer->Size() == 0) {
    return;
  }
  const auto size = ClampToInt32(FOutBuffer->Size());
  if (ACount != -1 && size >= ACount) {
    WriteBytes(FOutBuffer->Memory(), ACount, true);
    FOutBuffer->RemoveBytes(ACount);
  } else {
    WriteBytes(FOutBuffer->Memory(), size, true);
    FOutBuffer->Clear();
  }
}

void TNetTCPConnection::FinishWriteBuffering() {
  try {
    FlushWrites(-1);
  } catch (...) {
    FOutBuffer.reset();
    throw;
  }
  FOutBuffer.reset();
}

void TNetTCPConnection::DiscardWrites() {
  if (FOutBuffer != nullptr) {
    FOutBuffer->Clear();
  }
}

// ---------------------------------------------------------------------------------------
// Replies

void TNetTCPConnection::ReadReplyLines() {
  TStringList lines;
  std::string line = ReadNonEmptyLine(-1);
  lines.Add(line);
  if (line.size() > 3 && line[3] == '-') {
    const std::string stop = line.substr(0, 3) + " ";
    do {
      line = ReadNonEmptyLine(-1);
      lines.Add(line);
    } while (line.size() >= 4 && !SameText(std::string_view(line).substr(0, 4), stop));
  }
  FLastReply->ParseLines(lines);
}

std::int16_t TNetTCPConnection::CheckReplyCode(std::int16_t ACode,
                                               const std::vector<std::int16_t>& AAllowed) {
  if (!AAllowed.empty() && std::find(AAllowed.begin(), AAllowed.end(), ACode) == AAllowed.end()) {
    RaiseReplyError();
  }
  return ACode;
}

std::int16_t TNetTCPConnection::ReadReply(const std::vector<std::int16_t>& AAllowed) {
  ReadReplyLines();
  return CheckReplyCode(static_cast<std::int16_t>(FLastReply->NumericCode()), AAllowed);
}

std::int16_t TNetTCPConnection::SendCommand(const std::string& AText,
                                            const std::vector<std::int16_t>& AAllowed) {
  WriteLine(AText);
  return ReadReply(AAllowed);
}

void TNetTCPConnection::RaiseReplyError() {
  throw ENetProtocolReplyError(FLastReply->NumericCode(), FLastReply->Text().Text());
}

void TNetTCPConnection::RaiseReplyError(const TNetExceptionClass& AClass) {
  std::rethrow_exception(AClass(FLastReply->Text().Text()));
}
