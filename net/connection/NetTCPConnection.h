#ifndef NET_CONNECTION_NETTCPCONNECTION_H
#define NET_CONNECTION_NETTCPCONNECTION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connection/NetBuffer.h"
#include "net/connection/NetComponent.h"
#include "net/connection/NetConnectionException.h"
#include "net/connection/NetIOHandler.h"
#include "net/connection/NetIntercept.h"
#include "net/sockets/NetStack.h"
#include "platform/Classes.h"

class TNetRFCReply;
class TNetIOHandlerSocket;

// The time-out argument of the reads that stands for the connection's own ReadTimeout.
constexpr std::int32_t NetUseReadTimeout = -1;

// What a connection's first receives ask for, until one of them comes back full; from then on
// each asks for RecvBufferSize. A peer that trickles its bytes (a request head sent a byte at
// a time, a held connection) so costs a small receive block for as long as it is held, while
// one that sends in bulk is read in full blocks after a single short receive.
constexpr std::int32_t NetFirstReceiveSize = 1024;

// What ReadLine does with a line longer than its limit: raise, or return the first part.
enum class TNetMaxLineAction { maException, maSplit };

// Where ReadLinesUntil puts the lines it reads: a string list, a stream (each line followed
// by CR LF), nowhere (nullptr), or any other object, which raises
// ENetObjectTypeNotSupported.
class TNetLinesDest {
 public:
  TNetLinesDest(std::nullptr_t) {}                       // NOLINT(google-explicit-constructor)
  TNetLinesDest(TStringList* AList) : FList(AList) {}    // NOLINT(google-explicit-constructor)
  TNetLinesDest(TStream* AStream) : FStream(AStream) {}  // NOLINT(google-explicit-constructor)
  TNetLinesDest(TObject* AObject) : FOther(AObject) {}   // NOLINT(google-explicit-constructor)

  TStringList* List() const { return FList; }
  TStream* Stream() const { return FStream; }
  TObject* Other() const { return FOther; }

 private:
  TStringList* FList = nullptr;
  TStream* FStream = nullptr;
  TObject* FOther = nullptr;
};

// The blocking, buffered byte-stream connection under both the server's and the client's
// connections. It does no socket calls itself: it talks to its I/O handler (the transport)
// and checks results through the shared socket stack.
//
// Received bytes gather in InBuffer and are taken from its front; consumed input is dropped
// lazily, so reading many short lines does not move the buffer on every read. Writes go to
// the I/O handler at once, or gather in OutBuffer while write buffering is on.
//
// Time-outs are in ms: NetUseReadTimeout (-1) stands for ReadTimeout, NetWaitForever (-2)
// for no limit, and a ReadTimeout of 0 waits without limit.
//
// Thread rule: a connection is used by one thread at a time. The exceptions: DropSocket may
// be called from another thread to end a read that is blocked (the read then ends with the
// close), and it is serialised with the release of an owned I/O handler.
class TNetTCPConnection : public TNetComponent {
 public:
  explicit TNetTCPConnection(TComponent* AOwner = nullptr);
  ~TNetTCPConnection() override;

  // Settings.
  bool ASCIIFilter = false;            // clear bit 7 of every received byte
  std::int32_t MaxLineLength = 16384;  // line length limit of ReadLine; 0 = no limit
  TNetMaxLineAction MaxLineAction = TNetMaxLineAction::maException;
  std::int32_t ReadTimeout = 0;         // ms; 0 = wait without limit
  std::int32_t RecvBufferSize = 32768;  // bytes asked for per receive (see NetFirstReceiveSize)
  std::int32_t SendBufferSize = 32768;  // chunk size of stream writes

  // Fired when the connection closes (a requested close, or a closed peer noticed).
  TNetNotifyEvent OnDisconnected;

  // The filter for received and sent chunks, or nullptr. Not owned; its destruction clears
  // the reference.
  TNetConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TNetConnectionIntercept* AValue);

  // The transport, or nullptr. Not owned, unless OwnsIOHandler; otherwise whoever set it
  // keeps it alive and its destruction clears the reference. Setting a new one frees an
  // owned one.
  TNetIOHandler* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TNetIOHandler* AValue);
  // Makes AValue the transport and takes it over: CloseConnection and the destructor free
  // it (OwnsIOHandler).
  void SetOwnedIOHandler(std::unique_ptr<TNetIOHandler> AValue);
  bool OwnsIOHandler() const { return FOwnedIOHandler != nullptr; }
  // The transport seen as the socket transport, or nullptr.
  TNetIOHandlerSocket* SocketHandler() const { return FSocketHandler; }

  // Received bytes not yet consumed, and the block of one receive (sized to what the receive
  // asks for).
  TNetManagedBuffer& InBuffer() { return *FInBuffer; }
  TNetSimpleBuffer& ReceiveChunk() { return *FReceiveChunk; }
  // Set when a receive or send moved 0 bytes and when the socket is dropped.
  bool PeerClosed() const { return FPeerClosed; }
  // A greeting reply record, and the last reply read by ReadReply.
  TNetRFCReply& Greeting() { return *FGreeting; }
  TNetRFCReply& LastReply() { return *FLastReply; }
  // How the last ReadLine ended: with a split of a long line, or with the peer's close
  // before a terminator (or an expired explicit time-out).
  bool LastLineSplit() const { return FLastLineSplit; }
  bool LastLineIncomplete() const { return FLastLineIncomplete; }
  // Gathered writes while write buffering is on, else nullptr.
  TNetSimpleBuffer* OutBuffer() const { return FOutBuffer.get(); }
  std::int32_t OutBufferThreshold() const { return FOutBufferThreshold; }

  // --- Virtual operations.

  // Fires OnDisconnected.
  virtual void NotifyDisconnected();
  // Empties InBuffer and clears PeerClosed (before a new connect).
  virtual void ResetInput();
  // Everything the peer sends until it closes.
  virtual std::string ReadAll();
  // Notices a closed peer (dropping the socket once, with hsDisconnected and
  // OnDisconnected). With ARaiseIfDisconnected, a closed connection raises
  // ENetConnClosedGracefully once InBuffer is empty, or at once with AIgnoreBuffer.
  virtual void CheckDisconnected(bool ARaiseIfDisconnected = true, bool AIgnoreBuffer = false);
  // One readiness wait of 1 ms to notice a peer that has closed; bytes received stay in
  // InBuffer.
  virtual void PollDisconnect(bool ARaiseIfDisconnected = true);
  // ACode when AAllowed is empty or holds it; otherwise raises the reply error.
  virtual std::int16_t CheckReplyCode(std::int16_t ACode,
                                      const std::vector<std::int16_t>& AAllowed);
  virtual bool IsConnected();
  // Drops the socket, frees an owned I/O handler, fires OnDisconnected; reports
  // hsDisconnecting before and hsDisconnected after.
  virtual void CloseConnection();
  // Marks the peer closed, detaches the intercept and closes the I/O handler. May be called
  // from another thread to end a blocked read.
  virtual void DropSocket();
  // Ends the connection so that the peer sees a reset, never an orderly end (the socket
  // transport's AbortDescriptor), dropping gathered writes; then as CloseConnection. For a
  // reply that cannot be finished: a peer that reads to the close must not take what it
  // got for the whole. A transport without a socket is only closed.
  void AbortConnection();
  // Readies the I/O handler for a new connection (OpenHandler) under the lock that
  // DropSocket takes, so a drop from another thread meets the old socket or the new one,
  // never one half made.
  void OpenIOHandler();
  // Reads a reply into LastReply and checks its code against AAllowed.
  virtual std::int16_t ReadReply(const std::vector<std::int16_t>& AAllowed = {});
  // Raises ENetProtocolReplyError with LastReply's code and text lines (each + CR LF).
  [[noreturn]] virtual void RaiseReplyError();
  // Raises an exception of AClass with LastReply's text lines as its message.
  [[noreturn]] virtual void RaiseReplyError(const TNetExceptionClass& AClass);
  // Receives once more into InBuffer. Returns the bytes added (after the intercept), 0 when
  // the peer closed, -1 on a time-out that was not raised.
  virtual std::int32_t ReceiveMore(bool ARaiseIfDisconnected = true,
                                   std::int32_t ATimeout = NetUseReadTimeout,
                                   bool ARaiseOnTimeout = true);
  // Reads up to ATerminator (empty: LF) and returns the line without it; with the LF
  // terminator a CR before it goes too. AMaxLength -1 stands for MaxLineLength, 0 for no
  // limit. Returns "" with LastLineIncomplete set when the peer closes (or an explicit
  // time-out expires) before a terminator; the partial line stays buffered.
  virtual std::string ReadLine(const std::string& ATerminator = "\n",
                               std::int32_t ATimeout = NetUseReadTimeout,
                               std::int32_t AMaxLength = -1);
  // WriteLine(AText), then ReadReply(AAllowed).
  virtual std::int16_t SendCommand(const std::string& AText,
                                   const std::vector<std::int16_t>& AAllowed = {});
  virtual void WriteText(const std::string& AText);
  // AText followed by CR LF.
  virtual void WriteLine(const std::string& AText);
  // Writes ASize bytes from the stream's position (0: up to its end), from its start when
  // AFromStart, after a 4-byte big-endian count when AWithCount.
  virtual void WriteFromStream(TStream& AStream, bool AFromStart = true, bool AWithCount = false,
                               std::int32_t ASize = 0);
  // Writes a whole file; returns the bytes written.
  virtual std::int32_t WriteFileContents(const std::string& AFileName,
                                         bool AAllowWholeFileSend = true);

  // --- Reading.

  // The first of up to ATries lines (-1: no limit) that is not blank, trimmed; "" when all
  // tries were blank.
  std::string ReadNonEmptyLine(std::int32_t ATries = -1);
  // Exactly ACount bytes into ABuffer.
  void ReadBytes(void* ABuffer, std::int32_t ACount);
  // 4 bytes; with AConvert from network to host byte order.
  std::int32_t ReadInt32(bool AConvert = true);
  // ACount bytes into AStream (-1: a 4-byte big-endian count first), or everything until
  // the peer closes with AUntilClose, however many bytes that is. The bytes go to the
  // stream as they arrive, a receive's worth at a time. Raises when the peer closes before
  // ACount bytes (with AUntilClose: on a failure other than the close), with the bytes that
  // came written to the stream.
  void ReadToStream(TStream& AStream, std::int64_t ACount = -1, bool AUntilClose = false);
  // One receive (when connected), then everything buffered.
  std::string TakeAvailable();
  // Lines until one equals ADelimiter exactly (not stored). With ADotStuffed a line that
  // begins ".." loses its first dot. VLineCount is the number of lines stored.
  void ReadLinesUntil(TNetLinesDest ADest, std::int32_t& VLineCount,
                      const std::string& ADelimiter = ".", bool ADotStuffed = false);
  void ReadLinesUntil(TNetLinesDest ADest, const std::string& ADelimiter = ".",
                      bool ADotStuffed = false);
  // The lines of a reply (several when the first has a dash after the code) into LastReply.
  void ReadReplyLines();

  // --- Writing.

  // Sends ACount bytes (gathers them while write buffering is on, unless ANow).
  void WriteBytes(const void* ABuffer, std::int32_t ACount, bool ANow = false);
  // 4 bytes; with AConvert from host to network byte order.
  void WriteInt32(std::int32_t AValue, bool AConvert = true);
  // Every line with CR LF, a line "." as "..", then the line ".".
  void WriteDotStuffedLines(const TStringList& ALines);
  // The reply's wire form, when it has a code or text.
  void WriteReply(const TNetRFCReply& AReply);

  // Write buffering: gather writes until FinishWriteBuffering; with AThreshold > 0 the
  // first AThreshold bytes are sent whenever that many have gathered.
  void StartWriteBuffering(std::int32_t AThreshold = -1);
  // Sends the first ACount gathered bytes when that many are gathered, else all of them.
  void FlushWrites(std::int32_t ACount = -1);
  // Sends what is gathered and ends write buffering (also when the send fails).
  void FinishWriteBuffering();
  // Drops what is gathered without sending it.
  void DiscardWrites();

 protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

 private:
  // ReadLine's "too long" outcome: raise, or return the first AMaxLength bytes.
  std::string TooLongLine(std::int32_t AMaxLength);

  TNetIOHandler* FIOHandler = nullptr;             // see IOHandler()
  std::unique_ptr<TNetIOHandler> FOwnedIOHandler;  // set only when we own FIOHandler
  TNetIOHandlerSocket* FSocketHandler = nullptr;   // FIOHandler as the socket transport
  TNetConnectionIntercept* FIntercept = nullptr;   // see Intercept()
  // Serialises DropSocket (possibly from another thread) with freeing an owned handler.
  std::recursive_mutex FHandlerLock;

  std::unique_ptr<TNetRFCReply> FGreeting;
  std::unique_ptr<TNetRFCReply> FLastReply;
  std::unique_ptr<TNetSimpleBuffer> FReceiveChunk;
  std::unique_ptr<TNetManagedBuffer> FInBuffer;
  std::unique_ptr<TNetSimpleBuffer> FOutBuffer;
  std::int32_t FOutBufferThreshold = 0;
  // Set once a receive has filled what it asked for: the next ones ask for RecvBufferSize.
  bool FReceivesInBulk = false;

  std::atomic<bool> FPeerClosed{false};
  bool FLastLineSplit = false;
  bool FLastLineIncomplete = false;
};

#endif  // NET_CONNECTION_NETTCPCONNECTION_H
